#include "admin/databackup.h"

#include "admin/backupmanifest.h"
#include "admin/hashedcopy.h"
#include "base/files.h"
#include "objects/storagelock.h"
#include "state/db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace zb {

namespace {

// Files of the data folder besides the database and the store that an
// install cannot do without: the login secret its clients' tickets are
// signed with, the console's admin token, the key sealing stored objects.
const char* const kInstallFiles[] = {"login-secret", "admin-token", "objects-key"};

const char* const kStagingName = "backup-staging";
const char* const kBackupLockName = "backup.lock";

bool isEmptyFolder(const std::string& path)
{
    bool opened = false;
    return folderEntries(path, &opened).empty() && opened;
}

std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A hard link keeps the file's bytes while the server removes its name; a
// store on another file system than the data folder gets a copy instead.
bool pin(const std::string& from, const std::string& to, std::string* error)
{
    if (::link(from.c_str(), to.c_str()) == 0)
        return true;
    if (errno == EXDEV || errno == EPERM || errno == EMLINK) {
        int64_t size = 0;
        std::string sha256;
        return copyHashed(from, to, &size, &sha256, error);
    }
    *error = "cannot pin " + from + ": " + std::strerror(errno);
    return false;
}

} // namespace

bool DataBackup::prepareTarget(const std::string& outDir, std::string* error)
{
    struct stat st {};
    if (::lstat(outDir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode) || !isEmptyFolder(outDir)) {
            *error = outDir + " exists already and is not empty; a backup goes into a new or empty folder";
            return false;
        }
        return true;
    }
    if (!makeFolders(outDir, 0700)) {
        *error = "cannot create " + outDir + ": " + std::strerror(errno);
        return false;
    }
    m_madeTarget = true;
    return true;
}

void DataBackup::discardTarget(const std::string& outDir)
{
    if (m_madeTarget) {
        removeTree(outDir);
        return;
    }
    for (const char* folder : {"objects", "uploads"})
        removeTree(joinPath(outDir, folder));
    for (const std::string& path : m_written)
        ::unlink(joinPath(outDir, path).c_str());
    ::unlink(joinPath(outDir, "backend.db").c_str());
}

bool DataBackup::pinFiles(const std::string& dataDir, const std::string& staging, const std::string& database,
                          Summary* summary, std::string* error)
{
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, PartRecord>> parts;
    if (!BackendDb::objectKeysIn(database, &keys, error) ||
        !BackendDb::receivingPartsIn(database, &parts, error))
        return false;
    for (const std::string& key : keys) {
        const std::string path = "objects/" + key;
        if (!BackupManifest::isRestorablePath(path)) {
            *error = "the database names a stored object by an unusable key: " + key;
            return false;
        }
        if (!fileExists(joinPath(dataDir, path))) {
            *error = "the database names the stored object " + key + ", but " + joinPath(dataDir, path) +
                     " is missing";
            return false;
        }
        if (!pin(joinPath(dataDir, path), joinPath(staging, path), error))
            return false;
        m_pinned.push_back(path);
    }
    std::set<std::string> uploads;
    for (const auto& [uploadId, part] : parts) {
        const std::string path = "uploads/" + uploadId + "/" + std::to_string(part.number) + ".part";
        if (!BackupManifest::isRestorablePath(path))
            continue;
        // An abandoned upload's parts go before its row; it is past resuming.
        if (!fileExists(joinPath(dataDir, path))) {
            summary->notes.push_back("part " + std::to_string(part.number) + " of the upload " + uploadId +
                                     " was being removed; left out");
            continue;
        }
        if (!makeFolders(joinPath(staging, parentOf(path)), 0700)) {
            *error = "cannot create " + joinPath(staging, parentOf(path));
            return false;
        }
        if (!pin(joinPath(dataDir, path), joinPath(staging, path), error))
            return false;
        m_pinned.push_back(path);
        uploads.insert(uploadId);
    }
    summary->uploads = static_cast<int64_t>(uploads.size());
    return true;
}

bool DataBackup::copyInto(const std::string& from, const std::string& outDir, const std::string& path,
                          std::string* error)
{
    const std::string to = joinPath(outDir, path);
    const std::string folder = parentOf(path);
    if (!folder.empty() && !makeFolders(joinPath(outDir, folder), 0700)) {
        *error = "cannot create " + joinPath(outDir, folder);
        return false;
    }
    BackupManifest::File file;
    file.path = path;
    if (!copyHashed(from, to, &file.size, &file.sha256, error))
        return false;
    m_written.push_back(path);
    m_manifest->add(std::move(file));
    return true;
}

BackupOutcome DataBackup::run(const std::string& dataDirIn, const std::string& outDirIn, Summary* summary,
                              std::string* error)
{
    const std::string dataDir = absolutePath(dataDirIn);
    const std::string outDir = absolutePath(outDirIn);
    const std::string database = BackendDb::fileIn(dataDir);
    if (!fileExists(database)) {
        *error = dataDir + " holds no back-end database";
        return BackupOutcome::Refused;
    }
    if (outDir == dataDir || outDir.rfind(dataDir + "/", 0) == 0) {
        *error = "the backup cannot be written inside the data folder " + dataDir;
        return BackupOutcome::Refused;
    }
    // One backup of a folder at a time: they share the staging folder.
    StorageLock running;
    bool busy = false;
    if (!running.tryAcquire(joinPath(dataDir, kBackupLockName), StorageLock::Mode::Exclusive, &busy, error)) {
        if (busy)
            *error = "another backup of " + dataDir + " is running";
        return BackupOutcome::Failed;
    }
    if (!prepareTarget(outDir, error))
        return BackupOutcome::Failed;

    BackupManifest manifest;
    manifest.setSource(dataDir);
    m_manifest = &manifest;
    const std::string staging = joinPath(dataDir, kStagingName);
    removeTree(staging); // what an interrupted backup left
    const auto fail = [&](BackupOutcome outcome) {
        removeTree(staging);
        discardTarget(outDir);
        return outcome;
    };
    if (!makeFolders(joinPath(staging, "objects"), 0700) || !makeFolders(joinPath(staging, "uploads"), 0700)) {
        *error = "cannot create " + staging;
        return fail(BackupOutcome::Failed);
    }
    const std::string databaseCopy = joinPath(outDir, "backend.db");
    {
        StorageLock pinning;
        if (!pinning.acquire(StorageLock::pathIn(dataDir), StorageLock::Mode::Exclusive, error))
            return fail(BackupOutcome::Failed);
        if (!BackendDb::snapshotFile(dataDir, databaseCopy, error) ||
            !pinFiles(dataDir, staging, databaseCopy, summary, error))
            return fail(BackupOutcome::Failed);
    }
    BackupManifest::File db;
    db.path = "backend.db";
    ::chmod(databaseCopy.c_str(), 0600);
    if (!BackendDb::checkFile(databaseCopy, error) || !hashFile(databaseCopy, &db.size, &db.sha256, error))
        return fail(BackupOutcome::Failed);
    summary->databaseBytes = db.size;
    manifest.add(db);
    // After the pinning: a key added by a rotation meanwhile is in the copy
    // (keys are only ever added in front of the older ones).
    for (const char* name : kInstallFiles) {
        if (fileExists(joinPath(dataDir, name)) && !copyInto(joinPath(dataDir, name), outDir, name, error))
            return fail(BackupOutcome::Failed);
    }
    for (const std::string& path : m_pinned) {
        if (!copyInto(joinPath(staging, path), outDir, path, error))
            return fail(BackupOutcome::Failed);
        if (path.rfind("objects/", 0) == 0) {
            ++summary->objects;
            summary->objectBytes += manifest.files().back().size;
        } else {
            ++summary->parts;
        }
    }
    removeTree(staging);
    syncFolder(joinPath(outDir, "objects"));
    if (!manifest.write(outDir, error))
        return fail(BackupOutcome::Failed);
    syncFolder(outDir);
    return BackupOutcome::Done;
}

} // namespace zb
