// Arbitrary bytes as the login secret file, read by the host's login ticket
// service for every ticket. A ticket made from it is always
// "<uid>.<expiry>.<64 hex digits>", whatever the file held.

#include "loginticketservice.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {
QTemporaryDir* g_dir = nullptr;
LoginTicketService* g_service = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = new QTemporaryDir(QDir::tempPath() + "/zentu-fuzz-secret-XXXXXX");
    g_service = new LoginTicketService(4242, g_dir->filePath(QStringLiteral("login-secret")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QFile file(g_dir->filePath(QStringLiteral("login-secret")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    file.close();
    const QByteArray ticket = g_service->makeTicket();
    if (ticket.isEmpty())
        return 0;
    const QList<QByteArray> parts = ticket.split('.');
    if (parts.size() != 3 || parts[0] != "4242" || parts[2].size() != 64)
        __builtin_trap();
    for (const char c : parts[2]) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            __builtin_trap();
    }
    return 0;
}
