// Arbitrary bytes as the request line's target and the headers of a request
// to the back end, read as its listener and its routes read them: the target
// split into path and decoded query parameters, every parameter and header
// the routes take (numbers, tickets, tokens, the "data" JSON, ranges) and
// the request log's form of the target. The first line is the target, each
// further line one "Name: value" header.

#include "http/byterange.h"
#include "http/httprequest.h"
#include "protocol/requestdata.h"
#include "protocol/requestlog.h"
#include "base/textutil.h"
#include "protocol/tickets.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void checkNumber(const zb::http::Request& req, const char* name, uint64_t max)
{
    uint64_t value = 0;
    if (zb::parseUnsigned(req.get_param_value(name), max, &value) && value > max)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t end = text.find('\n');
    zb::http::Request req;
    req.setTarget(text.substr(0, end));
    for (size_t pos = end; pos != std::string::npos && pos < text.size();) {
        const size_t next = text.find('\n', pos + 1);
        const std::string line = text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            req.headers.emplace(line.substr(0, colon), line.substr(colon + 1));
        pos = next;
    }

    checkNumber(req, "partnumber", 10000);
    checkNumber(req, "since", UINT64_MAX >> 1);
    checkNumber(req, "wait", 1u << 20);
    req.has_param("uploads");
    req.get_param_value("uploadid");
    req.get_param_value("appId");

    std::string error;
    zb::TokenRequest token;
    if (zb::parseTokenData(req.get_param_value("data"), &token, &error) && !zb::isValidObjectName(token.fileName))
        __builtin_trap();
    zb::ReportRequest report;
    zb::parseReportData(req.get_param_value("data"), &report, &error);
    zb::isValidObjectName(req.path.size() > 1 ? req.path.substr(1) : std::string());

    const std::string key(32, '\x42');
    std::string uid;
    zb::verifyTicket(key, req.get_param_value("sign"), 1700000000, 600, &uid);
    zb::verifyTicket(key, req.get_header_value("Authorization"), 1700000000, 600, &uid);

    for (const int64_t fileSize : {int64_t{0}, int64_t{1}, int64_t{5000000}}) {
        const zb::http::ByteRange range = zb::http::pickByteRange(req.get_header_value("Range"), fileSize);
        if (range.partial && !range.unsatisfiable &&
            (range.first < 0 || range.length <= 0 || range.first + range.length > fileSize))
            __builtin_trap();
    }
    uint64_t length = 0;
    zb::parseUnsigned(req.get_header_value("Content-Length"), 1ull << 40, &length);

    for (const char c : zb::RequestLog::safeTarget(req.target)) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            __builtin_trap();
    }
    return 0;
}
