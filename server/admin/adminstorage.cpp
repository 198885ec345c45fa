// Admin commands about storage: uploads, stored objects and fault injection.
#include "admin/admincommands.h"

#include "base/clock.h"
#include "admin/commandline.h"
#include "base/crypto.h"
#include "state/db.h"
#include "protocol/faults.h"
#include "base/files.h"
#include "objects/objectstore.h"
#include "views/recordjson.h"
#include "protocol/requestdata.h"
#include "admin/texttable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <vector>

namespace zb {

namespace {

// runGet() prints this on `out` for --help, but on `err` after the message when the command line
// is wrong.
const char* const kGetUsage =
    "usage: zentu-backend get --data DIR [--db URL] [--objects ...] NAME -o FILE [--json]\n"
    "\n"
    "Copies the stored object NAME out of the data folder to FILE (\"-\": standard\n"
    "output), opened with the objects key (--objects-key-file FILE, default\n"
    "DIR/objects-key) and checked against the SHA-256 recorded when it was stored.\n";

// The ranges and the pairing of --code0 with its four kinds are enforced in readFaultAction(), and
// the limits of --count in runFault(). The list of kinds is repeated in runFault()'s error
// message, so a new kind has to be added in both texts.
const char* const kFaultUsage =
    "usage: zentu-backend fault --data DIR [--db URL] --kind KIND ACTION [--count N]\n"
    "       zentu-backend fault --data DIR --expire-tokens\n"
    "       zentu-backend fault --data DIR --list | --clear\n"
    "\n"
    "Makes the running server misbehave for the next N (default 1) requests of\n"
    "one kind, for tests. Faults of one kind are used oldest first.\n"
    "\n"
    "kinds: token taskinfo report fail poll initiate part lastpart complete\n"
    "       fileinfo download\n"
    "actions:\n"
    "  --status S      answer with HTTP status S (400..599, e.g. 403 or 500)\n"
    "  --code0         answer the log API envelope with \"code\" 0 (token,\n"
    "                  taskinfo, report, fail)\n"
    "  --drop          drop the connection without an answer (a part: in the\n"
    "                  middle of its body)\n"
    "  --reset         the same, ended with a reset (RST) instead of a close\n"
    "  --stall MS      wait MS milliseconds, then serve the request normally\n"
    "other forms:\n"
    "  --expire-tokens every upload token issued so far expires now\n"
    "  --list          show the faults still waiting\n"
    "  --clear         remove every waiting fault\n"
    "  --json          print JSON\n";

// Writes the whole object to `out`, hashing it; false on any error.
bool copyFromReader(ObjectReader& reader, int64_t size, int out, Sha256Stream* hash)
{
    // Copies through one buffer of 1 MiB, so memory use does not grow with the object. With full
    // reads, 2,500,000 bytes take three rounds: two of 1,048,576 and one of 402,848.
    std::vector<char> buffer(1 << 20);
    int64_t offset = 0;
    while (offset < size) {
        const ssize_t got = reader.read(offset, buffer.data(), buffer.size());
        // End of data counts as an error too: the loop runs only while bytes are owed, so a 0 here
        // means the stored object is shorter than its record says.
        if (got <= 0)
            return false;
        hash->update(buffer.data(), static_cast<size_t>(got));
        if (!writeAll(out, buffer.data(), static_cast<size_t>(got)))
            return false;
        // Moves on by what was really read, so a short read only costs another round.
        offset += got;
    }
    return true;
}

// Copies the object to `target` ("-": standard output); *sha256 is what was
// read. A file target appears only when it matched the recorded SHA-256
// (engines that record none are checked by size alone).
bool copyObject(ObjectStore& store, const ObjectRecord& object, const std::string& target, std::string* sha256,
                std::string* error)
{
    // The record's file name, not the name the user typed, is what the store is asked for.
    std::unique_ptr<ObjectReader> reader = store.openObject(object.fileName);
    if (!reader) {
        *error = "the stored file is missing";
        return false;
    }
    const bool toStdout = target == "-";
    // The temporary file sits beside the target, so the later rename stays within one file system.
    // The random part keeps two copies to the same target apart.
    const std::string temp = target + ".tmp-" + randomHex(8);
    // Descriptor 1 is standard output. For a file, O_EXCL makes the open fail if the temporary
    // name already exists, so no existing file is overwritten here.
    const int out = toStdout ? 1 : ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        *error = "cannot create " + target;
        return false;
    }
    Sha256Stream hash;
    bool ok = copyFromReader(*reader, object.size, out, &hash);
    *sha256 = hash.finishHex();
    // The reader's own error is fetched after the copy, as it explains a failed read; when it is
    // empty, as it can be when writing failed, the general message is used alone.
    const std::string why = reader->error();
    const std::string failed = why.empty() ? "cannot copy the object" : "cannot copy the object: " + why;
    // Standard output has no temporary file to rename or remove, and its descriptor belongs to the
    // process, so this path ends before close().
    if (toStdout) {
        if (!ok)
            *error = failed;
        return ok;
    }
    // close() stands first so that it runs even after a failed copy; with the operands swapped, &&
    // would skip it and leak the descriptor. Its result counts because some write errors are
    // reported only at that point.
    ok = ::close(out) == 0 && ok;
    // The hashes are compared only after a full copy, since the hash of a partial one would differ
    // anyway and hide the real cause.
    if (ok && !object.sha256.empty() && *sha256 != object.sha256) {
        ok = false;
        *error = "the stored object does not match its recorded SHA-256";
    } else if (!ok) {
        *error = failed;
    }
    // rename() replaces an existing target in one step, so other programs see either the old file
    // or the complete new one.
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        *error = "cannot write " + target;
    }
    // Every failure after the temporary file was created ends up here, so none leaves it behind.
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

// The kinds that are answered with the log API envelope, the only ones where a "code" of 0 can be
// sent.
bool isLogApiKind(const std::string& kind)
{
    return kind == "token" || kind == "taskinfo" || kind == "report" || kind == "fail";
}

// Reads the one action of a fault command into (action, value).
bool readFaultAction(const CommandLine& line, const std::string& kind, std::string* action, int64_t* value,
                     std::ostream& err)
{
    // Counts the actions instead of stopping at the first, so that `--drop --reset` (2) is refused
    // just like no action at all (0).
    int actions = 0;
    std::string error;
    long long number = 0;
    if (line.has("--status")) {
        ++actions;
        // `number` is handed to *value only after the range check, so 399 or 600 ends the command
        // before anything is stored.
        if (!line.number("--status", 400, 599, &number, &error)) {
            err << "zentu-backend: " << error << "\n";
            return false;
        }
        *action = "status";
        *value = number;
    }
    if (line.has("--code0")) {
        ++actions;
        *action = "code0";
        *value = 0;
        // The one action that depends on the kind; runFault() has checked by now that `kind` is a
        // known one.
        if (!isLogApiKind(kind)) {
            err << "zentu-backend: --code0 is for the log API kinds: token, taskinfo, report, fail\n";
            return false;
        }
    }
    // Dropping and resetting take no number, so 0 is stored as the value.
    if (line.has("--drop")) {
        ++actions;
        *action = "drop";
        *value = 0;
    }
    if (line.has("--reset")) {
        ++actions;
        *action = "reset";
        *value = 0;
    }
    if (line.has("--stall")) {
        ++actions;
        // The wait is limited to 600000 ms, which is ten minutes.
        if (!line.number("--stall", 1, 600000, &number, &error)) {
            err << "zentu-backend: " << error << "\n";
            return false;
        }
        *action = "stall";
        *value = number;
    }
    // With several actions *action and *value hold the last one read, so the caller must not use
    // them unless this function returns true.
    if (actions != 1) {
        err << "zentu-backend: give exactly one of --status, --code0, --drop, --reset, --stall\n";
        return false;
    }
    return true;
}

} // namespace

// Parses its arguments itself because it takes a positional NAME, which parseCommand() does not
// allow. Wrong usage exits with 2; a missing object, a failed open or a failed copy exits with 1.
int runGet(const Args& args, std::ostream& out, std::ostream& err)
{
    // -o is declared as another spelling of --output, so the code below only asks for the long
    // name.
    CommandLine line({"--data", "--db", "--output", "--objects", "--s3-endpoint", "--s3-key-file", "--objects-key-file"},
                     {"--json", "--help"}, {{"-o", "--output"}});
    std::string error;
    if (!line.parse(args, &error)) {
        err << "zentu-backend: " << error << "\n\n" << kGetUsage;
        return kExitUsage;
    }
    // Comes before the check for required options, so that `get --help` works on its own.
    if (line.has("--help")) {
        out << kGetUsage;
        return kExitOk;
    }
    if (line.positional().size() != 1 || line.value("--output").empty() || line.value("--data").empty()) {
        err << "zentu-backend: get needs --data DIR, one NAME and -o FILE\n\n" << kGetUsage;
        return kExitUsage;
    }
    const std::string name = line.positional().front();
    BackendDb db;
    if (!openDataDb(line, db, err))
        return kExitFailed;
    const std::unique_ptr<ObjectStore> store =
        ObjectStore::open(objectStoreOptions(line), line.value("--data"), &error);
    if (!store) {
        err << "zentu-backend: " << error << "\n";
        return kExitFailed;
    }
    ObjectRecord object;
    // The record supplies the stored file's name, the size to copy and the SHA-256 to compare
    // with.
    if (!db.findObject(name, &object)) {
        err << "zentu-backend: no stored object named \"" << name << "\"\n";
        return kExitFailed;
    }
    const std::string target = line.value("--output");
    // copyObject() writes to descriptor 1 directly, past the stream's buffer. Flushing first keeps
    // text still in that buffer from landing in or after the object's bytes.
    if (target == "-")
        out.flush();
    std::string sha256;
    if (!copyObject(*store, object, target, &sha256, &error)) {
        err << "zentu-backend: " << error << "\n";
        return kExitFailed;
    }
    // With "-" the object itself went to standard output, so a summary line or JSON there would
    // become part of the data.
    if (target != "-") {
        if (line.has("--json"))
            out << jsonText(Json{{"name", name}, {"size", object.size}, {"sha256", sha256},
                                 {"output", absolutePath(target)}})
                << "\n";
        else
            out << "wrote " << object.size << " bytes to " << target << " (sha256 " << sha256 << ")\n";
    }
    return kExitOk;
}

int runFault(const Args& args, std::ostream& out, std::ostream& err)
{
    CommandLine line({"--data", "--db", "--kind", "--status", "--stall", "--count"},
                     {"--code0", "--drop", "--reset", "--expire-tokens", "--list", "--clear", "--json", "--help"});
    int code = 0;
    if (!parseCommand(line, args, kFaultUsage, out, err, &code))
        return code;
    const bool json = line.has("--json");
    BackendDb db;
    // These three may be combined and run in a fixed order, whatever the order on the command
    // line: expire, clear, list. So `--clear --list` shows the faults left after clearing.
    if (line.has("--expire-tokens") || line.has("--list") || line.has("--clear")) {
        if (line.has("--kind")) {
            err << "zentu-backend: --kind goes with an action, not with --expire-tokens, --list or --clear\n";
            return kExitUsage;
        }
        if (!openDataDb(line, db, err))
            return kExitFailed;
        if (line.has("--expire-tokens")) {
            // Tokens are expired as of the current second; the count returned is what gets
            // printed.
            const int expired = db.expireAllTokens(nowSeconds());
            out << (json ? jsonText(Json{{"expiredTokens", expired}}) : "expired " + std::to_string(expired) + " tokens")
                << "\n";
        }
        if (line.has("--clear")) {
            const int cleared = db.clearFaults();
            out << (json ? jsonText(Json{{"clearedFaults", cleared}}) : "cleared " + std::to_string(cleared) + " faults")
                << "\n";
        }
        if (line.has("--list")) {
            const auto faults = db.listFaults();
            if (json) {
                Json list = Json::array();
                for (const auto& f : faults)
                    list.push_back(Json{{"id", f.id}, {"kind", f.kind}, {"action", f.action},
                                        {"value", f.value}, {"remaining", f.remaining}});
                out << jsonText(list) << "\n";
            } else {
                TextTable table({"ID", "KIND", "ACTION", "VALUE", "REMAINING"});
                for (const auto& f : faults)
                    table.addRow({std::to_string(f.id), f.kind, f.action, std::to_string(f.value),
                                  std::to_string(f.remaining)});
                table.print(out);
            }
        }
        return kExitOk;
    }
    const std::string kind = line.value("--kind");
    // The kind is checked first because readFaultAction() relies on it to judge --code0.
    if (!isFaultKind(kind)) {
        err << "zentu-backend: --kind must be one of: token taskinfo report fail poll initiate part lastpart complete "
               "fileinfo download\n";
        return kExitUsage;
    }
    std::string action;
    int64_t value = 0;
    // Starts at 1, the default that the usage text gives for --count.
    long long count = 1;
    std::string error;
    if (!readFaultAction(line, kind, &action, &value, err))
        return kExitUsage;
    if (!line.number("--count", 1, 1000000, &count, &error)) {
        err << "zentu-backend: " << error << "\n";
        return kExitUsage;
    }
    // Opened only once kind, action and count have passed their checks, so a usage error never
    // touches the database.
    if (!openDataDb(line, db, err))
        return kExitFailed;
    // For example, `--kind part --stall 3000 --count 2` stores kind "part", action "stall", value
    // 3000 and count 2, and then prints "the next 2 part request(s): stall 3000".
    if (!db.addFault(kind, action, value, count)) {
        err << "zentu-backend: cannot store the fault\n";
        return kExitFailed;
    }
    // The JSON always carries "value", even the 0 of an action without a number; the plain text
    // shows it only for status and stall.
    if (json)
        out << jsonText(Json{{"kind", kind}, {"action", action}, {"value", value}, {"count", count}}) << "\n";
    else
        out << "the next " << count << " " << kind << " request(s): " << action
            << (action == "status" || action == "stall" ? " " + std::to_string(value) : std::string()) << "\n";
    return kExitOk;
}

} // namespace zb
