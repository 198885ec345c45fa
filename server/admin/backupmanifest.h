#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zb {

// manifest.json of a backup folder: every file the backup holds, by its path
// in a data folder, with its size and SHA-256. Written last, so a folder
// without it is no backup; restore trusts nothing it does not list and checks
// every byte against it.
class BackupManifest {
public:
    struct File {
        std::string path; // relative: "backend.db", "objects/KEY", "uploads/ID/N.part"
        int64_t size = 0;
        std::string sha256;
    };

    static constexpr const char* kFileName = "manifest.json";
    static constexpr int kVersion = 1;

    // Whether `path` is one a data folder holds and a restore may write: a
    // known file at the top, an object key, or an upload's part. Nothing
    // climbs out of the folder or names a link.
    static bool isRestorablePath(const std::string& path);

    void add(File file) { m_files.push_back(std::move(file)); }
    const std::vector<File>& files() const { return m_files; }
    void setSource(const std::string& source) { m_source = source; }
    const std::string& source() const { return m_source; }
    const std::string& createdAt() const { return m_createdAt; }

    // Writes the manifest into `folder` (atomically); false with the reason.
    bool write(const std::string& folder, std::string* error);
    // Reads and checks the manifest of `folder`; false with the reason.
    bool read(const std::string& folder, std::string* error);

private:
    std::vector<File> m_files;
    std::string m_source;
    std::string m_createdAt;
};

} // namespace zb
