#pragma once

#include <cstdint>
#include <string>

namespace zb {

class Sha256Stream;

// Appends one file to the descriptor `out`, feeding `hash` and adding the
// bytes to *copied; false on any read or write error.
bool appendFile(const std::string& path, int out, Sha256Stream* hash, int64_t* copied);

// The file-system side of storage. Parts live in uploads/<upload id>/<n>.part,
// stored objects in objects/<sha256 of the name>; client texts never become
// paths. Every file appears under its final name only when it is whole.
class ObjectStore {
public:
    static constexpr int64_t kPartSize = 2 * 1024 * 1024;

    bool open(const std::string& dataDir, std::string* error);

    bool createUploadFolder(const std::string& uploadId);
    void removeUploadFolder(const std::string& uploadId);
    std::string partPath(const std::string& uploadId, int64_t number) const;
    // Size of a stored part, -1 when it is not there.
    int64_t partSize(const std::string& uploadId, int64_t number) const;

    // Receives one part: bytes go to a temporary file, which is flushed and
    // then renamed over the part (a re-sent part replaces the old one).
    class PartWriter {
    public:
        PartWriter(const ObjectStore& store, const std::string& uploadId, int64_t number);
        ~PartWriter();
        PartWriter(const PartWriter&) = delete;
        PartWriter& operator=(const PartWriter&) = delete;

        bool isOpen() const { return m_fd >= 0; }
        bool write(const char* data, size_t length);
        int64_t size() const { return m_size; }
        // Flushes the bytes to disk; then publish() renames them into place.
        bool finish();
        bool publish();

    private:
        void discard();

        std::string m_finalPath;
        std::string m_tempPath;
        int m_fd = -1;
        int64_t m_size = 0;
    };

    // Joins parts 0..partCount-1 into the object file (temporary file,
    // fsync, rename); gives the size and SHA-256 of what was stored.
    bool joinParts(const std::string& uploadId, int64_t partCount, const std::string& objectFile,
                   int64_t* size, std::string* sha256, std::string* error);

    // A new file name per upload, so the object it replaces stays intact
    // until the database points at the new one.
    static std::string objectFileFor(const std::string& name, const std::string& uploadId);
    void removeObjectFile(const std::string& objectFile);
    std::string objectPath(const std::string& objectFile) const;

    // Removes what an interrupted run left: temporary files of parts and objects.
    void removeStrayTemporaries();

    const std::string& uploadsFolder() const { return m_uploads; }

private:
    std::string m_uploads;
    std::string m_objects;
};

// Upload ids are 32 lower-case hex characters; anything else is unknown.
bool isWellFormedUploadId(const std::string& uploadId);

} // namespace zb
