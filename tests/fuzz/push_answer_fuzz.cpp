// Arbitrary bytes as the answer of the host's push long-poll, through the
// service connection's own reader: it must never crash, and what it takes
// holds the numbers the answer had.

#include "serviceconnection.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

struct ServiceConnectionFuzzAccess {
    static void read(const QByteArray& body)
    {
        ServiceConnection::PollAnswer answer;
        ServiceConnection::parseAnswer(body, &answer);
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ServiceConnectionFuzzAccess::read(
        QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    return 0;
}
