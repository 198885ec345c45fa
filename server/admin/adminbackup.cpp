// `zentu-backend backup` and `restore`: the embedded state (SQLite file,
// stored objects, parts of uploads under way, secrets) copied out while the
// server runs, with a manifest that restore checks every byte against.
#include "admin/admincommands.h"

#include "admin/commandline.h"
#include "admin/databackup.h"
#include "admin/datarestore.h"
#include "state/db.h"

#include <nlohmann/json.hpp>

namespace zb {

namespace {

using Json = nlohmann::ordered_json;

const char* const kBackupUsage =
    "usage: zentu-backend backup --data DIR --to OUT [--json]\n"
    "\n"
    "Copies the back end's state into the new or empty folder OUT while the\n"
    "server serves: the database as of one moment, every stored object it\n"
    "names, the parts of uploads in progress, the login secret, the admin token\n"
    "and the objects' key, with OUT/manifest.json listing each file's size and\n"
    "SHA-256. An install on PostgreSQL or S3 is backed up with their own tools\n"
    "(server/README.md, \"Backup and restore\"); backup refuses it.\n"
    "Exit status: 0 done, 1 failed (nothing left in OUT), 2 wrong usage.\n";

const char* const kRestoreUsage =
    "usage: zentu-backend restore --from OUT --data NEWDIR [--json]\n"
    "\n"
    "Makes the data folder NEWDIR (new or empty) from the backup in OUT,\n"
    "checking every file against the backup's manifest and the database\n"
    "against the objects; on any mismatch nothing is left in NEWDIR.\n"
    "Exit status: 0 done, 1 failed (the backup changed or damaged, the target\n"
    "not empty), 2 wrong usage.\n";

int exitFor(BackupOutcome outcome)
{
    return outcome == BackupOutcome::Done ? kExitOk
                                          : outcome == BackupOutcome::Refused ? kExitUsage : kExitFailed;
}

} // namespace

int runBackup(const Args& args, std::ostream& out, std::ostream& err)
{
    CommandLine line({"--data", "--to", "--db", "--objects", "--s3-endpoint", "--s3-key-file"}, {"--json", "--help"});
    int code = kExitOk;
    if (!parseArguments(line, args, kBackupUsage, out, err, &code))
        return code;
    if (line.value("--data").empty() || line.value("--to").empty()) {
        err << "zentu-backend: backup needs --data DIR and --to OUT\n\n" << kBackupUsage;
        return kExitUsage;
    }
    // Half a backup (the folder without the database, or the reverse) would
    // look like a whole one; these installs use their services' own tools.
    if (line.has("--db") || line.has("--objects")) {
        err << "zentu-backend: backup copies an install on SQLite and the data folder's objects; this one keeps "
               "its state in "
            << (line.value("--db").empty() ? "the data folder" : "PostgreSQL") << " and its objects in "
            << (line.value("--objects").empty() ? "the data folder" : line.value("--objects"))
            << ": back it up with pg_dump and a copy of the bucket (server/README.md, \"Backup and restore\")\n";
        return kExitUsage;
    }
    DataBackup backup;
    DataBackup::Summary summary;
    std::string error;
    const BackupOutcome outcome = backup.run(line.value("--data"), line.value("--to"), &summary, &error);
    if (outcome != BackupOutcome::Done) {
        err << "zentu-backend: backup: " << error << "\n";
        return exitFor(outcome);
    }
    for (const std::string& note : summary.notes)
        err << "zentu-backend: warning: " << note << "\n";
    if (line.has("--json")) {
        out << Json{{"to", line.value("--to")},        {"databaseBytes", summary.databaseBytes},
                    {"objects", summary.objects},      {"objectBytes", summary.objectBytes},
                    {"parts", summary.parts},          {"uploads", summary.uploads}}
                   .dump()
            << "\n";
    } else {
        out << "backed up " << line.value("--data") << " to " << line.value("--to") << ": database " << summary.databaseBytes << " bytes, "
            << summary.objects << " objects (" << summary.objectBytes << " bytes), " << summary.parts
            << " parts of " << summary.uploads << " uploads in progress\n";
    }
    return kExitOk;
}

int runRestore(const Args& args, std::ostream& out, std::ostream& err)
{
    CommandLine line({"--from", "--data", "--db", "--objects"}, {"--json", "--help"});
    int code = kExitOk;
    if (!parseArguments(line, args, kRestoreUsage, out, err, &code))
        return code;
    if (line.has("--db") || line.has("--objects")) {
        err << "zentu-backend: restore makes an install on SQLite and the data folder's objects; PostgreSQL and "
               "S3 are restored with pg_restore and a copy of the bucket (server/README.md, \"Backup and restore\")\n";
        return kExitUsage;
    }
    if (line.value("--data").empty() || line.value("--from").empty()) {
        err << "zentu-backend: restore needs --from OUT and --data NEWDIR\n\n" << kRestoreUsage;
        return kExitUsage;
    }
    DataRestore restore;
    DataRestore::Summary summary;
    std::string error;
    const BackupOutcome outcome = restore.run(line.value("--from"), line.value("--data"), &summary, &error);
    if (outcome != BackupOutcome::Done) {
        err << "zentu-backend: restore: " << error << "\n";
        return exitFor(outcome);
    }
    if (line.has("--json")) {
        out << Json{{"data", line.value("--data")}, {"files", summary.files}, {"bytes", summary.bytes},
                    {"objects", summary.objects}}
                   .dump()
            << "\n";
    } else {
        out << "restored " << line.value("--from") << " into " << line.value("--data") << ": " << summary.files
            << " files (" << summary.bytes << " bytes), " << summary.objects << " objects\n";
    }
    return kExitOk;
}

} // namespace zb
