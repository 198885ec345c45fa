/*
 * Keeps uploaded parts and joined objects as files in two folders under the data folder. open()
 * sets both paths, so it has to come before the other calls on a store. A part passes through
 * PartWriter in the order write(), finish(), publish(); joinParts() then copies the parts into one
 * object while hashing them. Both build the file under a ".tmp-" name beside its final one, so the
 * rename stays within a folder and removeStrayTemporaries() can recognise leftovers by name.
 */
#include "objectstore.h"

#include "crypto.h"
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zb {

namespace {

bool isTemporaryName(const std::string& name)
{
    return name.find(".tmp-") != std::string::npos;
}

std::vector<std::string> entriesOf(const std::string& folder)
{
    // The names are collected before the caller acts on them, so unlinking does not disturb the
    // directory scan. A folder that cannot be opened counts as empty.
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}


} // namespace

bool isWellFormedUploadId(const std::string& uploadId)
{
    // Hex digits alone leave no room for "/" or "..", so a well-formed id can only name a direct
    // child of the uploads folder.
    if (uploadId.size() != 32)
        return false;
    for (char c : uploadId) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool ObjectStore::open(const std::string& dataDir, std::string* error)
{
    m_uploads = joinPath(dataDir, "uploads");
    m_objects = joinPath(dataDir, "objects");
    if (!makeFolders(m_uploads, 0700) || !makeFolders(m_objects, 0700)) {
        *error = "cannot create the storage folders in " + dataDir;
        return false;
    }
    return true;
}

bool ObjectStore::createUploadFolder(const std::string& uploadId)
{
    return isWellFormedUploadId(uploadId) && makeFolders(joinPath(m_uploads, uploadId), 0700);
}

void ObjectStore::removeUploadFolder(const std::string& uploadId)
{
    if (isWellFormedUploadId(uploadId))
        removeTree(joinPath(m_uploads, uploadId));
}

std::string ObjectStore::partPath(const std::string& uploadId, int64_t number) const
{
    return joinPath(joinPath(m_uploads, uploadId), std::to_string(number) + ".part");
}

int64_t ObjectStore::partSize(const std::string& uploadId, int64_t number) const
{
    return plainFileSize(partPath(uploadId, number));
}

ObjectStore::PartWriter::PartWriter(const ObjectStore& store, const std::string& uploadId, int64_t number)
    : m_finalPath(store.partPath(uploadId, number))
{
    if (!isWellFormedUploadId(uploadId))
        return;
    // The random suffix lets two senders of the same part write side by side; the last to publish
    // wins. With a malformed id this is not reached: m_fd stays -1 and write(), finish() and
    // publish() all return false.
    m_tempPath = m_finalPath + ".tmp-" + randomHex(8);
    m_fd = ::open(m_tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

ObjectStore::PartWriter::~PartWriter()
{
    discard();
}

bool ObjectStore::PartWriter::write(const char* data, size_t length)
{
    if (m_fd < 0 || !writeAll(m_fd, data, length))
        return false;
    m_size += static_cast<int64_t>(length);
    return true;
}

bool ObjectStore::PartWriter::finish()
{
    if (m_fd < 0)
        return false;
    // The data is flushed before publish() can rename it, so a crash should not leave the final
    // name on incomplete bytes.
    const bool synced = ::fdatasync(m_fd) == 0;
    const bool closed = ::close(m_fd) == 0;
    // Cleared even when close() failed, so discard() cannot close a descriptor number that another
    // thread may have been given since.
    m_fd = -1;
    if (!synced || !closed) {
        discard();
        return false;
    }
    return true;
}

bool ObjectStore::PartWriter::publish()
{
    // Refuses a writer that is still open, meaning finish() has not run, and one whose temporary
    // file was discarded or already published.
    if (m_fd >= 0 || m_tempPath.empty())
        return false;
    if (::rename(m_tempPath.c_str(), m_finalPath.c_str()) != 0) {
        discard();
        return false;
    }
    m_tempPath.clear();
    return true;
}

void ObjectStore::PartWriter::discard()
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

bool ObjectStore::joinParts(const std::string& uploadId, int64_t partCount, const std::string& objectFile,
                            int64_t* size, std::string* sha256, std::string* error)
{
    const std::string finalPath = objectPath(objectFile);
    const std::string temp = finalPath + ".tmp-" + randomHex(8);
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        *error = "cannot create the object file";
        return false;
    }
    Sha256Stream hash;
    int64_t copied = 0;
    bool ok = true;
    // Parts count from 0: a partCount of 3 reads 0.part, 1.part and 2.part, and the first
    // unreadable one ends the loop. A partCount of 0 gives an empty object.
    for (int64_t n = 0; n < partCount && ok; ++n) {
        ok = appendFile(partPath(uploadId, n), out, &hash, &copied);
        if (!ok)
            *error = "cannot read part " + std::to_string(n);
    }
    if (ok && ::fsync(out) != 0) {
        ok = false;
        *error = "cannot flush the object file";
    }
    // close() stands on the left of && so that it runs even after an earlier step failed.
    ok = (::close(out) == 0) && ok;
    if (ok && ::rename(temp.c_str(), finalPath.c_str()) != 0) {
        ok = false;
        *error = "cannot rename the object file into place";
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Flushing the file does not cover its directory entry, so the folder is synced after the
    // rename.
    syncFolder(m_objects);
    *size = copied;
    *sha256 = hash.finishHex();
    return true;
}

std::string ObjectStore::objectFileFor(const std::string& name, const std::string& uploadId)
{
    return sha256Hex(name) + "." + uploadId;
}

void ObjectStore::removeObjectFile(const std::string& objectFile)
{
    // An empty name would resolve to the objects folder itself, and a slash could lead out of it.
    if (!objectFile.empty() && objectFile.find('/') == std::string::npos)
        ::unlink(objectPath(objectFile).c_str());
}

std::string ObjectStore::objectPath(const std::string& objectFile) const
{
    return joinPath(m_objects, objectFile);
}

void ObjectStore::removeStrayTemporaries()
{
    // Nothing here checks whether a temporary file is still being written, so this must run while
    // no part or join is in progress; otherwise their rename would fail.
    for (const auto& name : entriesOf(m_objects)) {
        if (isTemporaryName(name))
            ::unlink(joinPath(m_objects, name).c_str());
    }
    for (const auto& upload : entriesOf(m_uploads)) {
        const std::string folder = joinPath(m_uploads, upload);
        for (const auto& name : entriesOf(folder)) {
            if (isTemporaryName(name))
                ::unlink(joinPath(folder, name).c_str());
        }
    }
}

bool appendFile(const std::string& path, int out, Sha256Stream* hash, int64_t* copied)
{
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return false;
    // The buffer is 1 MiB, so a full part of 2 MiB takes at least two reads, plus the one that
    // returns 0 at the end.
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        // The hash and *copied carry on from one call to the next, which is how joinParts() gets
        // totals for the whole object.
        hash->update(buffer.data(), static_cast<size_t>(got));
        if (!writeAll(out, buffer.data(), static_cast<size_t>(got))) {
            ok = false;
            break;
        }
        *copied += got;
    }
    ::close(in);
    return ok;
}

} // namespace zb
