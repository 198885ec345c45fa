#pragma once

// Parsing of what clients send: the "data" JSON of each log API request, the
// body of a complete request and the file descriptions of a task. Each
// function returns false with a short reason for anything it cannot use.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zb {

using Json = nlohmann::ordered_json;

// Longest "data" text accepted (after percent-decoding).
constexpr size_t kMaxDataBytes = 4096;

// Parses a JSON text of at most `maxBytes` and `maxDepth` nesting levels.
bool parseJsonText(const std::string& text, size_t maxBytes, int maxDepth, Json* out,
                   std::string* error);

// Writes JSON without ever failing on bad UTF-8 (replaced, not thrown).
std::string jsonText(const Json& value);

// A user id: decimal digits (as a JSON text or a JSON number), written back
// in plain decimal.
bool readUid(const Json& object, const char* member, std::string* uid, std::string* error);
// A logId: a positive decimal number, as a JSON number or digits in a text.
bool readLogId(const Json& object, const char* member, int64_t* logId, std::string* error);

struct TaskInfoRequest {
    std::string uid;
};
bool parseTaskInfoData(const std::string& data, TaskInfoRequest* out, std::string* error);

struct TokenRequest {
    std::string fileName;
};
bool parseTokenData(const std::string& data, TokenRequest* out, std::string* error);

struct ReportRequest {
    std::string uid;
    std::string url;
    int64_t logId = 0;
    std::string file;
};
bool parseReportData(const std::string& data, ReportRequest* out, std::string* error);

struct FailRequest {
    std::string reason;
    int64_t logId = 0;
};
bool parseFailData(const std::string& data, FailRequest* out, std::string* error);

// {"partcount":n} with n at least 1.
bool parseCompleteBody(const std::string& body, int64_t* partCount, std::string* error);

// A task's "file" text: a JSON array of at least one object, each with a
// "type" text and a "file" object.
bool validateFileDescriptions(const std::string& text, std::string* error);

// The stored object a result report's URL names: the last part of its path.
std::string objectNameOfUrl(const std::string& url);

// A taskId given by an operator: any UTF-8 text of 1..256 bytes without NUL.
bool isAcceptableTaskId(const std::string& taskId);

// The "type" texts of valid file descriptions that the collection component
// does not know (it knows log, update, dump, install and absolute and skips
// the others), each once, in their order.
std::vector<std::string> unknownFileTypes(const std::string& text);

} // namespace zb
