/*
 * Stores upload parts and finished objects as plain files, so that a final name appears only once
 * its content is complete. A part goes through a sink in a fixed order: write, finish, then
 * publish, which renames the temporary file. Completing an upload copies its parts, in the order
 * given, into a temporary object file, hashing on the way, and renames that too. Paths are built
 * from upload ids and object keys, which are checked before files are touched. Whatever an
 * interrupted run leaves behind carries the temporary marker, by which the later cleanup finds it.
 */
#include "objects/fileobjectstore.h"

#include "objects/storagelock.h"

#include "base/crypto.h"
#include "base/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace zb {

namespace {

bool isTemporaryName(const std::string& name)
{
    return name.find(".tmp-") != std::string::npos;
}

// A key is used as a single file name in the objects folder; a slash, "." or ".." would make the
// path point somewhere else.
bool isPlainKey(const std::string& key)
{
    return !key.empty() && key.find('/') == std::string::npos && key != "." && key != "..";
}

std::string errnoText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// Bytes go to a temporary file beside the part as they arrive (nothing of
// the part is held in memory), which is flushed and then renamed over the
// part.
class FilePartSink : public PartSink {
public:
    // The constructor reports failure through state: the descriptor stays -1, isOpen() says false,
    // and the reason waits for error() or finish(). The random suffix gives two sinks for the same
    // part separate files, so they do not mix their bytes.
    FilePartSink(std::string finalPath, bool allowed)
        : m_finalPath(std::move(finalPath))
    {
        if (!allowed) {
            m_error = "not an upload id";
            return;
        }
        m_tempPath = m_finalPath + ".tmp-" + randomHex(8);
        m_fd = ::open(m_tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) {
            m_error = errnoText("cannot create " + m_tempPath, errno);
            // O_EXCL fails when the name exists, so the file, if there is one, is not this sink's;
            // with the name cleared, discard() does not unlink it.
            m_tempPath.clear();
        }
    }
    // A sink dropped before publish() succeeds removes its temporary file here.
    ~FilePartSink() override { discard(); }

    bool isOpen() const override { return m_fd >= 0; }

    bool write(const char* data, size_t length) override
    {
        if (m_fd < 0)
            return false;
        if (!writeAll(m_fd, data, length)) {
            m_error = errnoText("cannot write " + m_tempPath, errno);
            return false;
        }
        m_size += static_cast<int64_t>(length);
        return true;
    }

    int64_t size() const override { return m_size; }

    // Flushes and closes the file but leaves it under its temporary name; only publish() makes it
    // a part. Failures remove the temporary file.
    bool finish(std::string* error) override
    {
        if (m_fd < 0) {
            *error = m_error.empty() ? "cannot write the part" : m_error;
            discard();
            return false;
        }
        const bool synced = ::fdatasync(m_fd) == 0;
        // Saved before close(), which may overwrite errno; the message below then reports the
        // flush failure first and the close failure only when the flush worked.
        const int syncError = errno;
        const bool closed = ::close(m_fd) == 0;
        // Set before the results are checked, so that discard() does not close the same number
        // again, which by then may belong to another file.
        m_fd = -1;
        if (!synced || !closed) {
            m_error = errnoText("cannot flush " + m_tempPath, synced ? errno : syncError);
            *error = m_error;
            discard();
            return false;
        }
        return true;
    }

    // Works only after a successful finish(): the descriptor must be closed and the temporary name
    // still set. The rename replaces an earlier upload of the same part number in one step.
    bool publish(std::string* etag) override
    {
        if (m_fd >= 0 || m_tempPath.empty())
            return false;
        if (::rename(m_tempPath.c_str(), m_finalPath.c_str()) != 0) {
            m_error = errnoText("cannot rename the part to " + m_finalPath, errno);
            discard();
            return false;
        }
        // With the name forgotten, the destructor has nothing to unlink and a second publish()
        // returns false.
        m_tempPath.clear();
        etag->clear();
        return true;
    }

    std::string error() const override { return m_error; }

private:
    void discard()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (!m_tempPath.empty()) {
            ::unlink(m_tempPath.c_str());
            m_tempPath.clear();
        }
    }

    std::string m_finalPath;
    std::string m_tempPath;
    std::string m_error;
    int m_fd = -1;
    int64_t m_size = 0;
};

// The open descriptor keeps this version readable even if a new upload
// replaces the object while it is read.
class FileObjectReader : public ObjectReader {
public:
    explicit FileObjectReader(int fd)
        : m_fd(fd)
    {
    }
    ~FileObjectReader() override { ::close(m_fd); }

    // pread takes its own offset and leaves the descriptor's position alone, so reads do not
    // depend on each other's order. As with pread, the result may be shorter than asked, 0 at the
    // end of the file and -1 on an error.
    ssize_t read(int64_t offset, char* buffer, size_t length) override
    {
        return ::pread(m_fd, buffer, length, static_cast<off_t>(offset));
    }

private:
    int m_fd;
};

} // namespace

bool FileObjectStore::answers(std::string* error)
{
    // Both folders are written: parts while they arrive, objects at complete.
    for (const std::string& folder : {m_uploads, m_objects}) {
        // Creating or renaming an entry in a folder takes search permission (X_OK) as well as
        // write permission.
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            *error = "cannot write to " + folder + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool FileObjectStore::open(const std::string& dataDir, std::string* error)
{
    m_uploads = joinPath(dataDir, "uploads");
    m_objects = joinPath(dataDir, "objects");
    m_lockPath = StorageLock::pathIn(dataDir);
    if (!makeFolders(m_uploads, 0700) || !makeFolders(m_objects, 0700)) {
        *error = "cannot create the storage folders in " + dataDir;
        return false;
    }
    return true;
}

std::string FileObjectStore::partPath(const std::string& uploadId, int64_t number) const
{
    return joinPath(joinPath(m_uploads, uploadId), std::to_string(number) + ".part");
}

std::string FileObjectStore::objectPath(const std::string& objectKey) const
{
    return joinPath(m_objects, objectKey);
}

// The reference is left empty because the other methods find the parts from the upload id alone.
bool FileObjectStore::beginUpload(const std::string& uploadId, const std::string&, std::string* storeRef,
                                  std::string* error)
{
    storeRef->clear();
    if (!isWellFormedUploadId(uploadId)) {
        *error = "not an upload id";
        return false;
    }
    if (!makeFolders(joinPath(m_uploads, uploadId), 0700)) {
        *error = errnoText("cannot create the upload's folder " + joinPath(m_uploads, uploadId), errno);
        return false;
    }
    return true;
}

std::unique_ptr<PartSink> FileObjectStore::openPart(const UploadRecord& upload, int64_t number)
{
    // A malformed id still yields a sink, never null: it is closed from the start and its error()
    // gives the reason.
    return std::make_unique<FilePartSink>(partPath(upload.uploadId, number), isWellFormedUploadId(upload.uploadId));
}

bool FileObjectStore::listParts(const UploadRecord& upload, std::vector<PartRecord>* parts)
{
    parts->clear();
    if (!isWellFormedUploadId(upload.uploadId))
        return false;
    for (const auto& name : folderEntries(joinPath(m_uploads, upload.uploadId))) {
        const auto dot = name.find(".part");
        // Only digits followed by exactly ".part" pass. For "12.part" the dot is at 2, 2 + 5
        // equals the length 7, and the first non-digit is also at 2. "a1.part" fails the digit
        // test, ".part" has its dot at 0, and temporary files are skipped first.
        if (isTemporaryName(name) || dot == std::string::npos || dot == 0 || dot + 5 != name.size() ||
            name.find_first_not_of("0123456789") != dot)
            continue;
        const int64_t number = std::stoll(name.substr(0, dot));
        const int64_t size = plainFileSize(partPath(upload.uploadId, number));
        // A negative size means there is no plain file to report, so the entry is left out of the
        // list.
        if (size >= 0)
            parts->push_back(PartRecord{number, size, std::string()});
    }
    return true;
}

// The outputs for size and hash are set only on success. The parts themselves stay in place either
// way; dropUpload removes them.
bool FileObjectStore::completeUpload(const UploadRecord& upload, const std::vector<PartRecord>& parts,
                                     const std::string& objectKey, int64_t* size, std::string* sha256,
                                     std::string* error, const JoinWatch& watch)
{
    if (!isPlainKey(objectKey)) {
        *error = "bad object key";
        return false;
    }
    const std::string finalPath = objectPath(objectKey);
    const std::string temp = finalPath + ".tmp-" + randomHex(8);
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        *error = "cannot create the object file";
        return false;
    }
    Sha256Stream hash;
    int64_t copied = 0;
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i) {
        ok = appendFile(partPath(upload.uploadId, parts[i].number), out, &hash, &copied, watch);
        if (!ok)
            *error = "cannot read part " + std::to_string(parts[i].number);
    }
    // Flushed before the rename, so that after a crash the final name does not stand for data that
    // never reached the disk.
    if (ok && ::fsync(out) != 0) {
        ok = false;
        *error = "cannot flush the object file";
    }
    // close() stands on the left so that it runs even after an earlier failure; the other way
    // round, && would skip it and leak the descriptor.
    ok = (::close(out) == 0) && ok;
    if (ok && ::rename(temp.c_str(), finalPath.c_str()) != 0) {
        ok = false;
        *error = "cannot rename the object file into place";
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename is a change to the folder, which the fsync of the file does not cover.
    syncFolder(m_objects);
    *size = copied;
    *sha256 = hash.finishHex();
    return true;
}

void FileObjectStore::dropUpload(const UploadRecord& upload, bool)
{
    if (!isWellFormedUploadId(upload.uploadId))
        return;
    StorageLock lock;
    std::string error;
    lock.acquire(m_lockPath, StorageLock::Mode::Shared, &error);
    removeTree(joinPath(m_uploads, upload.uploadId));
}

// -1 also answers a key that could not name an object.
int64_t FileObjectStore::objectSize(const std::string& objectKey)
{
    return isPlainKey(objectKey) ? plainFileSize(objectPath(objectKey)) : -1;
}

std::unique_ptr<ObjectReader> FileObjectStore::openObject(const std::string& objectKey)
{
    if (!isPlainKey(objectKey))
        return nullptr;
    // O_NOFOLLOW makes the open fail when the object's name is a symbolic link.
    const int fd = ::open(objectPath(objectKey).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    return std::make_unique<FileObjectReader>(fd);
}

void FileObjectStore::removeObject(const std::string& objectKey)
{
    if (!isPlainKey(objectKey))
        return;
    // A backup pinning the files of its database copy finishes first.
    StorageLock lock;
    std::string error;
    lock.acquire(m_lockPath, StorageLock::Mode::Shared, &error);
    ::unlink(objectPath(objectKey).c_str());
}

// Must run while no part is being written and no object joined: it cannot tell a temporary file in
// use from an abandoned one, and the later rename of an unlinked file would fail.
void FileObjectStore::removeLeftovers(const std::function<bool(const std::string&)>& isLiveUpload)
{
    for (const auto& name : folderEntries(m_objects)) {
        if (isTemporaryName(name))
            ::unlink(joinPath(m_objects, name).c_str());
    }
    for (const auto& upload : folderEntries(m_uploads)) {
        const std::string folder = joinPath(m_uploads, upload);
        if (isWellFormedUploadId(upload) && !isLiveUpload(upload)) {
            removeTree(folder);
            continue;
        }
        // Reached for live uploads, which keep their finished parts, and for folders whose name is
        // no upload id, which are otherwise left alone.
        for (const auto& name : folderEntries(folder)) {
            if (isTemporaryName(name))
                ::unlink(joinPath(folder, name).c_str());
        }
    }
}

} // namespace zb
