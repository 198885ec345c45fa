/*
 * Turns the JSON text of requests into request structs and checks file descriptions, task ids and
 * object urls. The parse functions go through parseDataObject and parseJsonText, which limit size
 * and nesting, and then read members one at a time. The first failure ends a parse with false and
 * a text in *error; the output may then be partly filled and must not be used.
 */
#include "protocol/requestdata.h"

#include "base/textutil.h"

#include <algorithm>
#include <limits>

namespace zb {

namespace {

constexpr int kMaxDataDepth = 4;
constexpr size_t kMaxFileDescriptionBytes = 64 * 1024;
constexpr int kMaxFileDescriptionDepth = 16;

// Adds to parseJsonText the tighter limits for request data and the rule that the top level is an
// object, which the member readers rely on.
bool parseDataObject(const std::string& data, Json* out, std::string* error)
{
    if (!parseJsonText(data, kMaxDataBytes, kMaxDataDepth, out, error))
        return false;
    if (!out->is_object()) {
        *error = "data is not a JSON object";
        return false;
    }
    return true;
}

bool readText(const Json& object, const char* member, std::string* out, std::string* error)
{
    // An absent member and one of the wrong type get different texts; an empty text is accepted,
    // so callers that need content check for it.
    const auto it = object.find(member);
    if (it == object.end()) {
        *error = std::string("missing \"") + member + "\"";
        return false;
    }
    if (!it->is_string()) {
        *error = std::string("\"") + member + "\" is not a text";
        return false;
    }
    *out = it->get_ref<const std::string&>();
    return true;
}

// An unsigned number written as a JSON number or as decimal digits in a text.
bool readUnsigned(const Json& object, const char* member, uint64_t max, uint64_t* out,
                  std::string* error)
{
    const auto it = object.find(member);
    if (it == object.end()) {
        *error = std::string("missing \"") + member + "\"";
        return false;
    }
    bool ok = false;
    // This must be tested before the signed case: is_number_integer() also holds for unsigned
    // values, and one above the int64_t range would turn negative there.
    if (it->is_number_unsigned()) {
        *out = it->get<uint64_t>();
        ok = *out <= max;
    } else if (it->is_number_integer()) {
        // Negative numbers end up here and are refused: -5 fails v >= 0 before the cast could make
        // it a huge value.
        const int64_t v = it->get<int64_t>();
        ok = v >= 0 && static_cast<uint64_t>(v) <= max;
        *out = static_cast<uint64_t>(v);
    } else if (it->is_string()) {
        ok = parseUnsigned(it->get_ref<const std::string&>(), max, out);
    }
    // Fractions, exponents, booleans and null match no branch, so 1.5 and 1e3 are refused. *out
    // may have been written all the same; only the result says whether it counts.
    if (!ok)
        *error = std::string("\"") + member + "\" is not a decimal number";
    return ok;
}

} // namespace

bool parseJsonText(const std::string& text, size_t maxBytes, int maxDepth, Json* out,
                   std::string* error)
{
    if (text.size() > maxBytes) {
        *error = "text too long";
        return false;
    }
    // Checked on the raw text, before the parser builds anything from it.
    if (jsonNestingDepth(text) > maxDepth) {
        *error = "JSON nested too deeply";
        return false;
    }
    // The arguments turn exceptions off: malformed text gives a discarded value, which is tested
    // next.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        *error = "malformed JSON";
        return false;
    }
    *out = std::move(parsed);
    return true;
}

std::string jsonText(const Json& value)
{
    // Gives compact text on one line. Invalid UTF-8 is replaced, where the default handler would
    // throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool readUid(const Json& object, const char* member, std::string* uid, std::string* error)
{
    // Going through a number gives one spelling per user: 42 and "42" both become "42", so uids
    // can be compared as texts.
    uint64_t value = 0;
    if (!readUnsigned(object, member, std::numeric_limits<uint64_t>::max(), &value, error))
        return false;
    *uid = std::to_string(value);
    return true;
}

bool readLogId(const Json& object, const char* member, int64_t* logId, std::string* error)
{
    uint64_t value = 0;
    // The upper bound is the int64_t maximum, so the cast below cannot give a negative id.
    if (!readUnsigned(object, member, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), &value,
                      error))
        return false;
    *logId = static_cast<int64_t>(value);
    return true;
}

bool parseTaskInfoData(const std::string& data, TaskInfoRequest* out, std::string* error)
{
    Json root;
    return parseDataObject(data, &root, error) && readUid(root, "uid", &out->uid, error);
}

bool parseTokenData(const std::string& data, TokenRequest* out, std::string* error)
{
    Json root;
    if (!parseDataObject(data, &root, error) || !readText(root, "fileName", &out->fileName, error))
        return false;
    if (!isValidObjectName(out->fileName)) {
        *error = "\"fileName\" is not a valid object name";
        return false;
    }
    return true;
}

bool parseReportData(const std::string& data, ReportRequest* out, std::string* error)
{
    Json root;
    if (!parseDataObject(data, &root, error))
        return false;
    // Members are read in this order, and the first bad one decides the error. The text of "file"
    // is only copied here; validateFileDescriptions is what looks inside such a text.
    if (!readUid(root, "uid", &out->uid, error) || !readText(root, "url", &out->url, error) ||
        !readLogId(root, "logId", &out->logId, error) || !readText(root, "file", &out->file, error))
        return false;
    if (out->url.empty()) {
        *error = "\"url\" is empty";
        return false;
    }
    return true;
}

bool parseFailData(const std::string& data, FailRequest* out, std::string* error)
{
    Json root;
    // The reason may be empty, but it must be present and a text.
    return parseDataObject(data, &root, error) && readText(root, "reason", &out->reason, error) &&
           readLogId(root, "logId", &out->logId, error);
}

bool parseCompleteBody(const std::string& body, int64_t* partCount, std::string* error)
{
    Json root;
    if (!parseDataObject(body, &root, error))
        return false;
    uint64_t value = 0;
    // A part count beyond this would describe an object of 2 TiB and more.
    if (!readUnsigned(root, "partcount", 1000000, &value, error))
        return false;
    // readUnsigned has only an upper bound, so 0 passes it and is refused here; 1 to 1000000
    // remain.
    if (value == 0) {
        *error = "\"partcount\" is 0";
        return false;
    }
    *partCount = static_cast<int64_t>(value);
    return true;
}

bool validateFileDescriptions(const std::string& text, std::string* error)
{
    Json root;
    if (!parseJsonText(text, kMaxFileDescriptionBytes, kMaxFileDescriptionDepth, &root, error))
        return false;
    if (!root.is_array() || root.empty()) {
        *error = "the file descriptions are not a non-empty JSON array";
        return false;
    }
    for (size_t i = 0; i < root.size(); ++i) {
        const Json& d = root[i];
        // Counted from 0, so "description 1" is the second element.
        const std::string where = "description " + std::to_string(i);
        if (!d.is_object()) {
            *error = where + " is not an object";
            return false;
        }
        const auto type = d.find("type");
        if (type == d.end() || !type->is_string() || type->get_ref<const std::string&>().empty()) {
            *error = where + " has no \"type\" text";
            return false;
        }
        // Only "type" and "file" are required. Other members, and what "file" holds, are not
        // checked, and an unfamiliar type still passes; unknownFileTypes lists those.
        const auto file = d.find("file");
        if (file == d.end() || !file->is_object()) {
            *error = where + " has no \"file\" object";
            return false;
        }
    }
    return true;
}

std::vector<std::string> unknownFileTypes(const std::string& text)
{
    static const char* const kKnown[] = {"log", "update", "dump", "install", "absolute"};
    std::vector<std::string> unknown;
    Json root;
    std::string error;
    // Text that does not parse gives an empty list, so an empty result does not mean the
    // descriptions are valid.
    if (!parseJsonText(text, kMaxFileDescriptionBytes, kMaxFileDescriptionDepth, &root, &error) || !root.is_array())
        return unknown;
    for (const Json& d : root) {
        const auto type = d.is_object() ? d.find("type") : d.end();
        if (type == d.end() || !type->is_string())
            continue;
        const std::string& name = type->get_ref<const std::string&>();
        const bool known = std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown);
        // Each name is listed once, in order of appearance: log, foo, bar, foo gives foo, bar.
        if (!known && std::find(unknown.begin(), unknown.end(), name) == unknown.end())
            unknown.push_back(name);
    }
    return unknown;
}

bool isAcceptableTaskId(const std::string& taskId)
{
    // The limit counts bytes, not characters: 128 two-byte characters fit, 129 do not.
    return !taskId.empty() && taskId.size() <= 256 && taskId.find('\0') == std::string::npos &&
           isValidUtf8(taskId);
}

std::string objectNameOfUrl(const std::string& url)
{
    // The query is cut first, as a slash inside it would be taken for the last one of the path:
    // "/logs/a.zip?next=b/c" gives "a.zip". Without a '?', find() returns npos and the whole url
    // is kept.
    const std::string path = url.substr(0, url.find('?'));
    const size_t slash = path.rfind('/');
    // A path ending in a slash gives an empty name. Nothing is percent-decoded.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace zb
