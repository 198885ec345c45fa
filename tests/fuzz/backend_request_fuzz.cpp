// Feeds arbitrary bytes through every parser the back end applies to what
// clients send: the "data" JSON of each log API request, the complete body,
// task file descriptions, object names, login tickets and log redaction.
#include "protocol/requestdata.h"
#include "protocol/requestlog.h"
#include "base/textutil.h"
#include "protocol/tickets.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;

    zb::TaskInfoRequest taskInfo;
    zb::parseTaskInfoData(text, &taskInfo, &error);
    zb::TokenRequest token;
    if (zb::parseTokenData(text, &token, &error) && !zb::isValidObjectName(token.fileName))
        __builtin_trap();
    zb::ReportRequest report;
    if (zb::parseReportData(text, &report, &error) && report.logId < 0)
        __builtin_trap();
    zb::FailRequest fail;
    zb::parseFailData(text, &fail, &error);
    int64_t partCount = 0;
    if (zb::parseCompleteBody(text, &partCount, &error) && partCount < 1)
        __builtin_trap();
    zb::validateFileDescriptions(text, &error);
    zb::isValidObjectName(text);
    zb::isAcceptableTaskId(text);

    const std::string key(32, '\x42');
    std::string uid;
    zb::verifyTicket(key, text, 1700000000, 600, &uid);

    const std::string logged = zb::RequestLog::safeTarget(text);
    for (char c : logged) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            __builtin_trap();
    }
    return 0;
}
