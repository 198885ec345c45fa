// Arbitrary bytes as the answers an upload reads: the token answer, the
// initiate, last-part and file-information answers and the complete status,
// each through the reader the upload itself uses. The first byte picks the
// answer, the next two give the status. Whatever is accepted must be safe to
// use: a token that stays one header value and never reaches the log, a zone
// that is a plain host, a next part that fits.

#include "upload/uploadanswer.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace UploadAnswer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const unsigned int status = (static_cast<unsigned int>(data[1]) << 8) | data[2];
    const QByteArray body(reinterpret_cast<const char*>(data + 3), static_cast<qsizetype>(size - 3));
    switch (data[0] % 5) {
    case 0: {
        QString token;
        if (readToken(body, &token) == TokenResult::Ok && !isUsableToken(token))
            __builtin_trap();
        const QString inAnswer = tokenInAnswer(body);
        if (!inAnswer.isEmpty() && bodyForLog(body, inAnswer).contains(inAnswer))
            __builtin_trap();
        break;
    }
    case 1: {
        Initiate answer;
        if (readInitiate(body, &answer) == InitiateResult::Ok && !isPlainHostName(answer.zone))
            __builtin_trap();
        break;
    }
    case 2: {
        int next = -1;
        if (readLastPart(body, &next) && next < 0)
            __builtin_trap();
        break;
    }
    case 3: {
        bool stored = false;
        readFileStatus(body, &stored);
        break;
    }
    case 4:
        if (readComplete(true, status) == CompleteResult::Stored && status != 200)
            __builtin_trap();
        break;
    }
    return 0;
}
