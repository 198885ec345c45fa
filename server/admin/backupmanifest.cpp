#include "admin/backupmanifest.h"

#include "base/files.h"
#include "base/timetext.h"
#include "objects/objectstore.h"

#include <nlohmann/json.hpp>

#include <set>

namespace zb {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kFormat = "zentu-backend backup";
// Large enough for a manifest of millions of objects, small enough that a
// damaged one is not read into memory whole.
constexpr size_t kMaxManifestBytes = size_t(1) << 30;

bool isHexDigest(const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool isPartName(const std::string& name)
{
    const size_t dot = name.size() > 5 ? name.size() - 5 : 0;
    return dot > 0 && name.compare(dot, 5, ".part") == 0 &&
           name.substr(0, dot).find_first_not_of("0123456789") == std::string::npos && dot <= 6;
}

} // namespace

bool BackupManifest::isRestorablePath(const std::string& path)
{
    static const std::set<std::string> topFiles = {"backend.db", "login-secret", "admin-token", "objects-key"};
    if (topFiles.count(path))
        return true;
    if (path.rfind("objects/", 0) == 0) {
        const std::string key = path.substr(8);
        return !key.empty() && key.size() <= 255 && key.find('/') == std::string::npos && key != "." &&
               key != ".." && key.find(".tmp-") == std::string::npos && key.find('\0') == std::string::npos;
    }
    if (path.rfind("uploads/", 0) == 0) {
        const std::string rest = path.substr(8);
        const size_t slash = rest.find('/');
        return slash != std::string::npos && isWellFormedUploadId(rest.substr(0, slash)) &&
               isPartName(rest.substr(slash + 1));
    }
    return false;
}

bool BackupManifest::write(const std::string& folder, std::string* error)
{
    m_createdAt = isoLocalNow();
    Json files = Json::array();
    for (const File& f : m_files)
        files.push_back(Json{{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    const Json root{{"format", kFormat},   {"version", kVersion}, {"createdAt", m_createdAt},
                    {"source", m_source}, {"files", files}};
    const std::string path = joinPath(folder, kFileName);
    if (!writeFileAtomically(path, root.dump(1) + "\n", 0600)) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool BackupManifest::read(const std::string& folder, std::string* error)
{
    const std::string path = joinPath(folder, kFileName);
    std::string text;
    if (!readWholeFile(path, &text, kMaxManifestBytes)) {
        *error = fileExists(path) ? "cannot read " + path : folder + " holds no " + kFileName + ": not a backup";
        return false;
    }
    const Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object() || root.value("format", std::string()) != kFormat) {
        *error = path + " is not the manifest of a backup";
        return false;
    }
    if (!root.contains("version") || !root["version"].is_number_integer() || root["version"] != kVersion) {
        *error = path + " is of another backup version";
        return false;
    }
    if (!root.contains("files") || !root["files"].is_array()) {
        *error = path + " lists no files";
        return false;
    }
    m_source = root.value("source", std::string());
    m_createdAt = root.value("createdAt", std::string());
    m_files.clear();
    std::set<std::string> seen;
    bool hasDatabase = false;
    for (const Json& entry : root["files"]) {
        File f;
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() || !entry.contains("size") ||
            !entry["size"].is_number_integer() || !entry.contains("sha256") || !entry["sha256"].is_string()) {
            *error = path + " has a malformed file entry";
            return false;
        }
        f.path = entry["path"].get<std::string>();
        f.size = entry["size"].get<int64_t>();
        f.sha256 = entry["sha256"].get<std::string>();
        if (!isRestorablePath(f.path) || f.size < 0 || !isHexDigest(f.sha256) || !seen.insert(f.path).second) {
            *error = path + " lists a file a data folder cannot hold: " + f.path;
            return false;
        }
        hasDatabase = hasDatabase || f.path == "backend.db";
        m_files.push_back(std::move(f));
    }
    if (!hasDatabase) {
        *error = path + " lists no database";
        return false;
    }
    return true;
}

} // namespace zb
