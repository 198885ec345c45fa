/*
 * Rebuilds a data folder from a backup and leaves no half-restored files behind. run accepts only
 * a new or empty target, reads the manifest, then sends each listed file through copyChecked,
 * which compares size and SHA-256. After that it checks the copied database and matches the object
 * keys it names against the copied paths. Once copying has begun, a failure goes through discard,
 * which relies on m_madeTarget to know whether the folder itself was made by run.
 */
#include "admin/datarestore.h"

#include "admin/backupmanifest.h"
#include "admin/hashedcopy.h"
#include "base/files.h"
#include "state/db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace zb {

namespace {

std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

// A folder that run created goes entirely. One that was there already stays and loses its entries,
// which all come from this restore because run had found it empty.
void DataRestore::discard(const std::string& dataDir)
{
    if (m_madeTarget) {
        removeTree(dataDir);
        return;
    }
    for (const std::string& name : folderEntries(dataDir))
        removeTree(joinPath(dataDir, name));
}

bool DataRestore::copyChecked(const std::string& fromDir, const std::string& dataDir, const std::string& path,
                              int64_t size, const std::string& sha256, std::string* error)
{
    const std::string from = joinPath(fromDir, path);
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the backup counts as lacking even if it
    // points to a good file.
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "the backup lacks " + path + ", which its manifest lists";
        return false;
    }
    // Comparing sizes first reports a truncated file without reading it: 4000 bytes on disk
    // against 4096 in the manifest ends here, before anything is created in the target.
    if (st.st_size != size) {
        *error = path + " in the backup is " + std::to_string(st.st_size) + " bytes, its manifest says " +
                 std::to_string(size) + ": the backup was changed or damaged";
        return false;
    }
    const std::string folder = parentOf(path);
    if (!folder.empty() && !makeFolders(joinPath(dataDir, folder), 0700)) {
        *error = "cannot create " + joinPath(dataDir, folder);
        return false;
    }
    int64_t copied = 0;
    std::string digest;
    if (!copyHashed(from, joinPath(dataDir, path), &copied, &digest, error))
        return false;
    // Both values describe the bytes actually copied, so a change made after the lstat is caught
    // too. The file just written stays until run calls discard.
    if (copied != size || digest != sha256) {
        *error = path + " in the backup does not match the SHA-256 of its manifest: the backup was changed or damaged";
        return false;
    }
    return true;
}

BackupOutcome DataRestore::run(const std::string& fromDirIn, const std::string& dataDirIn, Summary* summary,
                               std::string* error)
{
    const std::string fromDir = absolutePath(fromDirIn);
    const std::string dataDir = absolutePath(dataDirIn);
    struct stat st {};
    // A path that does not exist leaves st zeroed, which the later S_ISDIR test reads as a folder
    // still to be made.
    if (::lstat(dataDir.c_str(), &st) == 0) {
        bool opened = false;
        const bool empty = S_ISDIR(st.st_mode) && folderEntries(dataDir, &opened).empty() && opened;
        if (!empty) {
            *error = dataDir + (fileExists(BackendDb::fileIn(dataDir)) ? " holds a database already" : " is not empty") +
                     "; restore fills a new or empty folder";
            return BackupOutcome::Failed;
        }
    }
    BackupManifest manifest;
    if (!manifest.read(fromDir, error))
        return BackupOutcome::Failed;
    if (!S_ISDIR(st.st_mode)) {
        if (!makeFolders(dataDir, 0700)) {
            *error = "cannot create " + dataDir + ": " + std::strerror(errno);
            return BackupOutcome::Failed;
        }
        m_madeTarget = true;
    }
    ::chmod(dataDir.c_str(), 0700);
    std::set<std::string> listed;
    for (const BackupManifest::File& file : manifest.files()) {
        if (!copyChecked(fromDir, dataDir, file.path, file.size, file.sha256, error)) {
            discard(dataDir);
            return BackupOutcome::Failed;
        }
        listed.insert(file.path);
        ++summary->files;
        summary->bytes += file.size;
    }
    // The database and the objects must agree, whatever the manifest says.
    const std::string database = BackendDb::fileIn(dataDir);
    std::vector<std::string> keys;
    if (!BackendDb::checkFile(database, error) || !BackendDb::objectKeysIn(database, &keys, error)) {
        discard(dataDir);
        return BackupOutcome::Failed;
    }
    for (const std::string& key : keys) {
        // A key k1 needs the manifest path objects/k1. The reverse is not checked: a copied file
        // that the database does not name is kept.
        if (!listed.count("objects/" + key)) {
            *error = "the backup's database names the stored object " + key + ", which the backup lacks";
            discard(dataDir);
            return BackupOutcome::Failed;
        }
    }
    summary->objects = static_cast<int64_t>(keys.size());
    makeFolders(joinPath(dataDir, "objects"), 0700);
    makeFolders(joinPath(dataDir, "uploads"), 0700);
    syncFolder(dataDir);
    return BackupOutcome::Done;
}

} // namespace zb
