// `zentu-backend backup` and `restore`: the embedded state (SQLite file,
// stored objects, parts of uploads under way, secrets) copied out while the
// server runs, and into an empty data folder.
#include "admin/admincommands.h"
#include "admin/commandline.h"
#include "base/files.h"
#include "state/db.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace zb {

namespace {

namespace fs = std::filesystem;

const char* const kBackupUsage =
    "usage: zentu-backend backup --data DIR --to BACKUP\n"
    "\n"
    "Copies the data folder's state into the new folder BACKUP while the\n"
    "server may run: a snapshot of the database (SQLite's online backup),\n"
    "then the stored objects and the parts of uploads under way it names\n"
    "(hard links where the file system allows, as those files never change\n"
    "once written), and the login secret, admin token and objects key of the\n"
    "folder (a key file kept elsewhere is the operator's). Only the embedded\n"
    "state: for --db and --objects use the database's and the store's tools.\n"
    "\n"
    "options:\n"
    "  --data DIR     the data folder the server uses\n"
    "  --to BACKUP    a folder that does not exist yet\n";

const char* const kRestoreUsage =
    "usage: zentu-backend restore --from BACKUP --data DIR\n"
    "\n"
    "Puts a backup made by `zentu-backend backup` into DIR, which must hold\n"
    "no database (a new or empty folder); then `serve --data DIR` serves it.\n"
    "\n"
    "options:\n"
    "  --from BACKUP  the backup's folder\n"
    "  --data DIR     the data folder to fill\n";

// The files of one folder tree that are whole: a name with ".tmp-" is a
// file being written (renamed into place once complete).
bool copyTree(const std::string& from, const std::string& to, int64_t* files, std::string* error)
{
    std::error_code ec;
    if (!fs::exists(from, ec))
        return true;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path relative = fs::relative(it->path(), from, ec);
        const fs::path target = fs::path(to) / relative;
        if (it->is_directory(ec)) {
            fs::create_directories(target, ec);
            fs::permissions(target, fs::perms::owner_all, ec);
            continue;
        }
        if (it->path().filename().string().find(".tmp-") != std::string::npos || !it->is_regular_file(ec))
            continue;
        fs::create_directories(target.parent_path(), ec);
        // A link costs nothing and the file never changes in place; across
        // file systems, a copy.
        if (::link(it->path().c_str(), target.c_str()) != 0 &&
            !fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec)) {
            // Removed between the listing and now (retention, a completed upload).
            if (!fs::exists(it->path()))
                continue;
            *error = "cannot copy " + it->path().string() + ": " + ec.message();
            return false;
        }
        ++*files;
    }
    if (ec) {
        *error = "cannot read " + from + ": " + ec.message();
        return false;
    }
    return true;
}

bool copySecret(const std::string& from, const std::string& to, std::string* error)
{
    std::string text;
    if (!fileExists(from))
        return true;
    if (!readWholeFile(from, &text, 4096) || !writeFileAtomically(to, text, 0600)) {
        *error = "cannot copy " + from;
        return false;
    }
    return true;
}

bool refuseShared(const CommandLine& line, std::ostream& err)
{
    if (line.has("--db") || line.has("--objects")) {
        err << "zentu-backend: backup and restore copy the embedded state only (SQLite and the data folder's "
               "objects); back up PostgreSQL and the S3 bucket with their own tools\n";
        return true;
    }
    return false;
}

bool copyState(const std::string& from, const std::string& to, bool snapshot, int64_t* files, std::string* error)
{
    if (!makeFolders(to, 0700)) {
        *error = "cannot create " + to;
        return false;
    }
    // The database first: every object it names was stored before this
    // moment and is found below (objects are only ever added or removed).
    const std::string fromDb = BackendDb::fileIn(from);
    const std::string toDb = BackendDb::fileIn(to);
    if (snapshot) {
        if (!BackendDb::snapshotFile(from, toDb, error))
            return false;
    } else {
        std::error_code ec;
        if (!fs::copy_file(fromDb, toDb, ec)) {
            *error = "cannot copy " + fromDb + ": " + ec.message();
            return false;
        }
    }
    ::chmod(toDb.c_str(), 0600);
    for (const char* folder : {"objects", "uploads"}) {
        if (!copyTree(joinPath(from, folder), joinPath(to, folder), files, error))
            return false;
    }
    // Sealed objects are nothing without their keys.
    for (const char* secret : {"login-secret", "admin-token", "objects-key"}) {
        if (!copySecret(joinPath(from, secret), joinPath(to, secret), error))
            return false;
    }
    return true;
}

} // namespace

int runBackup(const Args& args, std::ostream& out, std::ostream& err)
{
    CommandLine line({"--data", "--to", "--db", "--objects"}, {"--help"});
    int code = 0;
    if (!parseCommand(line, args, kBackupUsage, out, err, &code))
        return code;
    if (refuseShared(line, err))
        return kExitUsage;
    const std::string data = line.value("--data");
    const std::string to = line.value("--to");
    if (data.empty() || to.empty()) {
        err << "zentu-backend: backup needs --data DIR and --to BACKUP\n\n" << kBackupUsage;
        return kExitUsage;
    }
    if (fileExists(to)) {
        err << "zentu-backend: " << to << " exists already; a backup goes into a new folder\n";
        return kExitFailed;
    }
    int64_t files = 0;
    std::string error;
    if (!copyState(data, to, true, &files, &error)) {
        err << "zentu-backend: " << error << "\n";
        return kExitFailed;
    }
    out << "backed up " << data << " to " << to << " (the database and " << files << " files)\n";
    return kExitOk;
}

int runRestore(const Args& args, std::ostream& out, std::ostream& err)
{
    CommandLine line({"--data", "--from", "--db", "--objects"}, {"--help"});
    int code = 0;
    if (!parseCommand(line, args, kRestoreUsage, out, err, &code))
        return code;
    if (refuseShared(line, err))
        return kExitUsage;
    const std::string data = line.value("--data");
    const std::string from = line.value("--from");
    if (data.empty() || from.empty()) {
        err << "zentu-backend: restore needs --from BACKUP and --data DIR\n\n" << kRestoreUsage;
        return kExitUsage;
    }
    if (!fileExists(BackendDb::fileIn(from))) {
        err << "zentu-backend: " << from << " holds no backup (no backend.db)\n";
        return kExitFailed;
    }
    if (fileExists(BackendDb::fileIn(data))) {
        err << "zentu-backend: " << data << " holds a database already; restore fills an empty data folder\n";
        return kExitFailed;
    }
    int64_t files = 0;
    std::string error;
    if (!copyState(from, data, false, &files, &error)) {
        err << "zentu-backend: " << error << "\n";
        return kExitFailed;
    }
    out << "restored " << from << " into " << data << " (the database and " << files << " files)\n";
    return kExitOk;
}

} // namespace zb
