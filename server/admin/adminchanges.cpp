// Admin commands that change what the console changes: cancel and push a
// task, delete a stored archive, retention, operators; and the archive's
// entry list. Each runs the admin API's own action and prints its answer.
#include "admin/admincommands.h"

#include "base/crypto.h"
#include "base/files.h"
#include "console/archivezip.h"
#include "protocol/requestdata.h"

#include "console/adminactions.h"
#include "admin/commandline.h"
#include "state/db.h"
#include "objects/objectstore.h"
#include "base/textutil.h"
#include "admin/texttable.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>

namespace zb {

namespace {

const char* const kStoreOptions =
    "  --objects s3://B  the stored objects are in this S3 bucket (with\n"
    "                    --s3-endpoint URL and --s3-key-file FILE)\n";

int exitFor(int status)
{
    if (status < 300)
        return kExitOk;
    return status == 400 ? kExitUsage : kExitFailed;
}

std::string text(const Json& j)
{
    return j.is_string() ? j.get<std::string>() : j.is_null() ? std::string() : j.dump();
}

// One admin action as a command: `positional` words it needs (their names
// for the usage error), then `run` with an open database and store.
struct ActionCommand {
    const char* usage;
    std::vector<std::string> valued; // beyond --data and --db
    std::vector<std::string> positional;
    bool needsStore = false;
    std::function<ApiResult(AdminActions&, const CommandLine&, const Actor&)> run;
    std::function<void(const Json&, std::ostream&)> print;
};

int runAction(const ActionCommand& command, const Args& args, std::ostream& out, std::ostream& err)
{
    std::vector<std::string> valued = {"--data", "--db", "--objects", "--s3-endpoint", "--s3-key-file"};
    valued.insert(valued.end(), command.valued.begin(), command.valued.end());
    CommandLine line(valued, {"--json", "--help"});
    std::string error;
    if (!line.parse(args, &error)) {
        err << "zentu-backend: " << error << "\n\n" << command.usage;
        return kExitUsage;
    }
    if (line.has("--help")) {
        out << command.usage;
        return kExitOk;
    }
    if (line.value("--data").empty()) {
        err << "zentu-backend: --data DIR is required\n\n" << command.usage;
        return kExitUsage;
    }
    if (line.positional().size() != command.positional.size()) {
        const bool missing = line.positional().size() < command.positional.size();
        if (missing)
            err << "zentu-backend: " << command.positional[line.positional().size()] << " is required\n\n";
        else
            err << "zentu-backend: unexpected argument \"" << line.positional()[command.positional.size()]
                << "\"\n\n";
        err << command.usage;
        return kExitUsage;
    }
    BackendDb db;
    if (!openDataDb(line, db, err))
        return kExitFailed;
    std::unique_ptr<ObjectStore> store;
    if (command.needsStore) {
        store = ObjectStore::open(objectStoreOptions(line), line.value("--data"), &error);
        if (!store) {
            err << "zentu-backend: " << error << "\n";
            return kExitFailed;
        }
    }
    std::mutex completeLock;
    AdminActions actions(db, store.get(), completeLock, nullptr);
    const ApiResult result = command.run(actions, line, commandActor());
    if (result.status >= 300) {
        err << "zentu-backend: " << result.body.value("error", std::string("failed")) << "\n";
        return exitFor(result.status);
    }
    if (line.has("--json"))
        out << jsonText(result.body) << "\n";
    else
        command.print(result.body, out);
    return kExitOk;
}

const std::string& word(const CommandLine& line, size_t i)
{
    return line.positional()[i];
}

} // namespace

// The local user, as the audit log names a command's operator.
Actor commandActor()
{
    const struct passwd* pw = ::getpwuid(::geteuid());
    return Actor{std::string("cli:") + (pw && pw->pw_name ? pw->pw_name : std::to_string(::geteuid())), "admin",
                 "local"};
}

int runTaskCancel(const Args& args, std::ostream& out, std::ostream& err)
{
    const ActionCommand command{
        "usage: zentu-backend task cancel --data DIR [--db URL] LOGID [--json]\n"
        "\n"
        "Cancels pending task LOGID: clients that have not taken it never see it.\n",
        {}, {"LOGID"}, false,
        [](AdminActions& a, const CommandLine& line, const Actor& actor) { return a.cancelTask(actor, word(line, 0)); },
        [](const Json& t, std::ostream& out) { out << "task " << text(t["logId"]) << " cancelled\n"; }};
    return runAction(command, args, out, err);
}

int runTaskPush(const Args& args, std::ostream& out, std::ostream& err)
{
    const ActionCommand command{
        "usage: zentu-backend task push --data DIR [--db URL] LOGID [--json]\n"
        "\n"
        "Pushes a message for pending task LOGID to its user's collector, so the\n"
        "client asks for its tasks now.\n",
        {}, {"LOGID"}, false,
        [](AdminActions& a, const CommandLine& line, const Actor& actor) { return a.pushTask(actor, word(line, 0)); },
        [](const Json& p, std::ostream& out) {
            out << "pushed task " << text(p["logId"]) << " to uid=" << text(p["uid"]) << " seq=" << text(p["seq"])
                << "\n";
        }};
    return runAction(command, args, out, err);
}

int runObjectDelete(const Args& args, std::ostream& out, std::ostream& err)
{
    static const std::string usage = std::string("usage: zentu-backend object delete --data DIR [--db URL] NAME [--json]\n"
                                                 "\n"
                                                 "Deletes the stored archive NAME.\n\noptions:\n") +
                                     kStoreOptions;
    const ActionCommand command{
        usage.c_str(), {}, {"NAME"}, true,
        [](AdminActions& a, const CommandLine& line, const Actor& actor) { return a.deleteObject(actor, word(line, 0)); },
        [](const Json& d, std::ostream& out) {
            out << "deleted " << text(d["deleted"]) << " (" << text(d["size"]) << " bytes)\n";
        }};
    return runAction(command, args, out, err);
}

int runEntries(const Args& args, std::ostream& out, std::ostream& err)
{
    static const std::string usage = std::string("usage: zentu-backend entries --data DIR [--db URL] NAME [--json]\n"
                                                 "\n"
                                                 "Lists the entries of the stored archive NAME from its central\n"
                                                 "directory.\n\noptions:\n") +
                                     kStoreOptions;
    const ActionCommand command{
        usage.c_str(), {}, {"NAME"}, true,
        [](AdminActions& a, const CommandLine& line, const Actor&) { return a.entries(word(line, 0)); },
        [](const Json& listing, std::ostream& out) {
            TextTable table({"ENTRY", "SIZE", "PACKED", "METHOD", "MODIFIED"}, 100);
            for (const Json& e : listing["entries"])
                table.addRow({text(e["name"]), text(e["size"]), text(e["compressedSize"]), text(e["method"]),
                              text(e["modified"])});
            table.print(out);
        }};
    return runAction(command, args, out, err);
}

int runRetention(const Args& args, std::ostream& out, std::ostream& err)
{
    static const std::string usage = std::string(
        "usage: zentu-backend retention show --data DIR [--db URL] [--json]\n"
        "       zentu-backend retention set --data DIR [--db URL] DAYS [--json]\n"
        "       zentu-backend retention apply --data DIR [--db URL] [--json]\n"
        "\n"
        "Shows or sets how many days stored archives, incomplete uploads and the\n"
        "audit log are kept (0: everything is kept; a running server applies it\n"
        "every minute), or applies it now.\n\noptions:\n") + kStoreOptions;
    const std::string verb = args.empty() ? std::string() : args[0];
    const Args rest = args.empty() ? Args() : Args(args.begin() + 1, args.end());
    const auto print = [](const Json& r, std::ostream& out) {
        if (r.contains("deletedObjects"))
            out << "deleted " << r["deletedObjects"].size() << " archives and " << r["deletedUploads"].size()
                << " incomplete uploads older than " << text(r["days"]) << " days\n";
        else if (r["days"] == 0)
            out << "retention: everything is kept\n";
        else
            out << "retention: " << text(r["days"]) << " days\n";
    };
    if (verb == "show")
        return runAction({usage.c_str(), {}, {}, false,
                          [](AdminActions& a, const CommandLine&, const Actor&) { return a.retention(); }, print},
                         rest, out, err);
    if (verb == "set")
        return runAction({usage.c_str(), {}, {"DAYS"}, false,
                          [](AdminActions& a, const CommandLine& line, const Actor& actor) {
                              return a.setRetention(actor, Json{{"days", word(line, 0)}});
                          },
                          print},
                         rest, out, err);
    if (verb == "apply")
        return runAction({usage.c_str(), {}, {}, true,
                          [](AdminActions& a, const CommandLine&, const Actor& actor) { return a.applyRetention(actor); },
                          print},
                         rest, out, err);
    if (verb == "--help" || verb == "-h") {
        out << usage;
        return kExitOk;
    }
    err << "zentu-backend: retention needs show, set DAYS or apply\n\n" << usage;
    return kExitUsage;
}

int runOperator(const Args& args, std::ostream& out, std::ostream& err)
{
    const char* const usage =
        "usage: zentu-backend operator add --data DIR [--db URL] NAME --role ROLE [--json]\n"
        "       zentu-backend operator list --data DIR [--db URL] [--json]\n"
        "       zentu-backend operator remove --data DIR [--db URL] NAME [--json]\n"
        "\n"
        "Named console tokens with a role: viewer (reads), operator (also asks\n"
        "for files and cancels), admin (also deletes, retention, operators).\n"
        "`add` prints the new token once; only its hash is kept. The data\n"
        "folder's admin token stays an admin.\n";
    const std::string verb = args.empty() ? std::string() : args[0];
    const Args rest = args.empty() ? Args() : Args(args.begin() + 1, args.end());
    if (verb == "add")
        return runAction({usage, {"--role"}, {"NAME"}, false,
                          [](AdminActions& a, const CommandLine& line, const Actor& actor) {
                              if (!line.has("--role"))
                                  return ApiResult{400, Json{{"error", "--role is required (viewer, operator or admin)"}}};
                              return a.addOperator(actor, Json{{"name", word(line, 0)}, {"role", line.value("--role")}});
                          },
                          [](const Json& op, std::ostream& out) {
                              out << "operator " << text(op["name"]) << " (" << text(op["role"]) << "), token:\n"
                                  << text(op["token"]) << "\n(shown once: keep it now)\n";
                          }},
                         rest, out, err);
    if (verb == "list")
        return runAction({usage, {}, {}, false,
                          [](AdminActions& a, const CommandLine&, const Actor&) { return a.operators(); },
                          [](const Json& list, std::ostream& out) {
                              TextTable table({"NAME", "ROLE", "CREATED"});
                              for (const Json& op : list["items"])
                                  table.addRow({text(op["name"]), text(op["role"]),
                                                formatTime(op["createdAt"].get<int64_t>())});
                              table.print(out);
                          }},
                         rest, out, err);
    if (verb == "remove")
        return runAction({usage, {}, {"NAME"}, false,
                          [](AdminActions& a, const CommandLine& line, const Actor& actor) {
                              return a.removeOperator(actor, word(line, 0));
                          },
                          [](const Json& r, std::ostream& out) { out << "removed " << text(r["removed"]) << "\n"; }},
                         rest, out, err);
    if (verb == "--help" || verb == "-h") {
        out << usage;
        return kExitOk;
    }
    err << "zentu-backend: operator needs add, list or remove\n\n" << usage;
    return kExitUsage;
}

} // namespace zb

namespace zb {

namespace {

const char* const kCollectionUsage =
    "usage: zentu-backend collection add --data DIR [--db URL] [--name TEXT] --file JSON\n"
    "                                    (--uids U,U,... | --uids-file FILE | --seen-within TIME)\n"
    "                                    [--size MiB] [--expires TIME] [--no-push] [--json]\n"
    "       zentu-backend collection list --data DIR [--json]\n"
    "       zentu-backend collection show --data DIR ID [--json]\n"
    "       zentu-backend collection users --data DIR ID [--status S] [--limit N] [--cursor C] [--json]\n"
    "       zentu-backend collection cancel --data DIR ID [--json]\n"
    "       zentu-backend collection download --data DIR ID --to FILE\n"
    "\n"
    "Asks many users' clients for the same files: one task per user, pushed,\n"
    "followed as one collection. --uids names the users (or --uids-file: one\n"
    "per line), --seen-within TIME takes every user whose client polled within\n"
    "that time. TIME is 90s, 30m, 12h, 7d or seconds (--polled-within and\n"
    "--expires-in take the same). Tasks not ended by the expiry (--expires,\n"
    "default 7 days) end as expired. `show` counts the users by where their task\n"
    "stands: waiting (for the client), listed (by the client), uploading,\n"
    "done, failed, cancelled, expired; `users` lists them one by one;\n"
    "`download` writes one zip of every stored archive, named UID/NAME.\n";

// "90s", "30m", "12h", "7d" or plain seconds, as the command line takes
// the collection's times; 0 for anything else.
int64_t durationSeconds(const std::string& text)
{
    static const std::map<char, int64_t> units = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    std::string number = text;
    int64_t unit = 1;
    if (!number.empty() && units.count(number.back())) {
        unit = units.at(number.back());
        number.pop_back();
    }
    uint64_t value = 0;
    if (!parseUnsigned(number, 100LL * 365 * 86400, &value) || value == 0 ||
        static_cast<int64_t>(value) > 100LL * 365 * 86400 / unit)
        return 0;
    return static_cast<int64_t>(value) * unit;
}

// The value of the first of `names` given, as seconds; false (with the
// message) when it is not a duration.
bool readDuration(const CommandLine& line, std::initializer_list<const char*> names, int64_t* seconds,
                  bool* given, std::ostream& err)
{
    *given = false;
    for (const char* name : names) {
        if (!line.has(name))
            continue;
        *given = true;
        *seconds = durationSeconds(line.value(name));
        if (*seconds == 0) {
            err << "zentu-backend: " << name << ": \"" << escapeForLog(line.value(name), 64)
                << "\" is not a duration (90s, 30m, 12h, 7d or seconds)\n";
            return false;
        }
        return true;
    }
    return true;
}

std::string listText(const Json& j)
{
    return j.is_string() ? j.get<std::string>() : j.is_null() ? std::string() : j.dump();
}

void printCollection(const Json& c, std::ostream& out)
{
    out << "collection " << listText(c["id"]) << " \"" << escapeForLog(listText(c["name"]), 200) << "\" ("
        << listText(c["state"]) << ", " << listText(c["users"]) << " users, expires "
        << formatTime(c["expiresAt"].get<int64_t>()) << ")\n";
    if (c.contains("counts")) {
        for (const auto& [status, count] : c["counts"].items())
            out << "  " << status << ": " << count.get<int64_t>() << "\n";
    }
}

int collectionAdd(const Args& args, std::ostream& out, std::ostream& err)
{
    CommandLine line({"--data", "--db", "--name", "--file", "--uids", "--uids-file", "--polled-within",
                      "--seen-within", "--size", "--expires-in", "--expires"},
                     {"--no-push", "--json", "--help"});
    int code = 0;
    if (!parseCommand(line, args, kCollectionUsage, out, err, &code))
        return code;
    if (line.has("--uids") + line.has("--uids-file") + line.has("--polled-within") + line.has("--seen-within") != 1) {
        err << "zentu-backend: name the users with one of --uids U,U,..., --uids-file FILE or --seen-within TIME\n";
        return kExitUsage;
    }
    if (!line.has("--file")) {
        err << "zentu-backend: --file is required (the file descriptions every task asks for: JSON, or @FILE)\n";
        return kExitUsage;
    }
    int64_t expires = 0;
    int64_t seenWithin = 0;
    bool hasExpiry = false;
    bool bySeen = false;
    if (!readDuration(line, {"--expires", "--expires-in"}, &expires, &hasExpiry, err) ||
        !readDuration(line, {"--seen-within", "--polled-within"}, &seenWithin, &bySeen, err))
        return kExitUsage;
    std::string files = line.value("--file");
    if (!files.empty() && files[0] == '@' && !readWholeFile(files.substr(1), &files, 1 << 20)) {
        err << "zentu-backend: cannot read " << files.substr(1) << "\n";
        return kExitFailed;
    }
    Json parsed;
    std::string problem;
    if (!parseJsonText(files, 1 << 20, 32, &parsed, &problem)) {
        err << "zentu-backend: --file: " << problem << "\n";
        return kExitUsage;
    }
    // Without a name the collection is called by how its users were chosen.
    const std::string how = bySeen ? "users seen within " + line.value(line.has("--seen-within") ? "--seen-within"
                                                                                               : "--polled-within")
                                   : "users " + std::string(line.has("--uids") ? "listed" : "of " + line.value("--uids-file"));
    Json body{{"name", line.value("--name", how)}, {"files", parsed}, {"push", !line.has("--no-push")}};
    if (line.has("--size"))
        body["size"] = line.value("--size");
    if (hasExpiry)
        body["expiresInSeconds"] = std::to_string(expires);
    if (bySeen)
        body["polledWithinSeconds"] = std::to_string(seenWithin);
    if (line.has("--uids"))
        body["uids"] = line.value("--uids");
    if (line.has("--uids-file")) {
        std::string text;
        if (!readWholeFile(line.value("--uids-file"), &text, 16 << 20)) {
            err << "zentu-backend: cannot read " << line.value("--uids-file") << "\n";
            return kExitFailed;
        }
        body["uids"] = text;
    }
    BackendDb db;
    if (!openDataDb(line, db, err))
        return kExitFailed;
    std::mutex unused;
    AdminActions actions(db, nullptr, unused, nullptr);
    const ApiResult made = actions.addCollection(commandActor(), body);
    if (made.status != 201) {
        err << "zentu-backend: " << made.body.value("error", std::string("failed")) << "\n";
        return made.status == 400 ? kExitUsage : kExitFailed;
    }
    if (line.has("--json"))
        out << jsonText(made.body) << "\n";
    else
        printCollection(made.body, out);
    return kExitOk;
}

int collectionDownload(const Args& args, std::ostream& out, std::ostream& err)
{
    CommandLine line({"--data", "--db", "--output", "--objects", "--s3-endpoint", "--s3-key-file"}, {"--help"},
                     {{"-o", "--output"}, {"--to", "--output"}});
    std::string error;
    if (!line.parse(args, &error) || line.has("--help") || line.positional().size() != 1 ||
        line.value("--output").empty() || line.value("--data").empty()) {
        (line.has("--help") ? out : err) << (line.has("--help") ? "" : "zentu-backend: collection download needs --data DIR, one ID and --to FILE (or -o FILE)\n\n")
                                         << kCollectionUsage;
        return line.has("--help") ? kExitOk : kExitUsage;
    }
    BackendDb db;
    if (!openDataDb(line, db, err))
        return kExitFailed;
    const std::unique_ptr<ObjectStore> store = ObjectStore::open(objectStoreOptions(line), line.value("--data"), &error);
    if (!store) {
        err << "zentu-backend: " << error << "\n";
        return kExitFailed;
    }
    std::vector<ArchiveZip::Member> members;
    ApiResult refusal;
    if (!collectionArchives(db, line.positional()[0], &members, &refusal)) {
        err << "zentu-backend: " << refusal.body.value("error", std::string("failed")) << "\n";
        return kExitFailed;
    }
    const size_t count = members.size();
    ArchiveZip zip(*store, std::move(members));
    const std::string target = line.value("--output");
    const std::string temp = target + ".tmp-" + randomHex(8);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        err << "zentu-backend: cannot create " << target << "\n";
        return kExitFailed;
    }
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (int64_t at = 0; ok && at < zip.size();) {
        const ssize_t got = zip.read(at, buffer.data(), buffer.size());
        ok = got > 0 && writeAll(fd, buffer.data(), static_cast<size_t>(got));
        at += got > 0 ? got : 0;
    }
    ok = ::close(fd) == 0 && ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        err << "zentu-backend: cannot write " << target << "\n";
        return kExitFailed;
    }
    out << "wrote " << count << " archives, " << zip.size() << " bytes, to " << target << "\n";
    return kExitOk;
}

} // namespace

int runCollection(const Args& args, std::ostream& out, std::ostream& err)
{
    const std::string verb = args.empty() ? std::string() : args[0];
    const Args rest = args.empty() ? Args() : Args(args.begin() + 1, args.end());
    if (verb == "add")
        return collectionAdd(rest, out, err);
    if (verb == "download")
        return collectionDownload(rest, out, err);
    if (verb == "show")
        return runAction({kCollectionUsage, {}, {"ID"}, false,
                          [](AdminActions& a, const CommandLine& line, const Actor&) {
                              return a.showCollection(word(line, 0));
                          },
                          printCollection},
                         rest, out, err);
    if (verb == "cancel")
        return runAction({kCollectionUsage, {}, {"ID"}, false,
                          [](AdminActions& a, const CommandLine& line, const Actor& actor) {
                              return a.cancelCollection(actor, word(line, 0));
                          },
                          printCollection},
                         rest, out, err);
    if (verb == "list")
        return runAction({kCollectionUsage, {"--limit", "--cursor"}, {}, false,
                          [](AdminActions& a, const CommandLine& line, const Actor&) {
                              ListParams p;
                              for (const char* o : {"limit", "cursor"})
                                  if (line.has(std::string("--") + o))
                                      p[o] = line.value(std::string("--") + o);
                              return a.collections(p);
                          },
                          [](const Json& page, std::ostream& o) {
                              for (const Json& c : page["items"])
                                  printCollection(c, o);
                          }},
                         rest, out, err);
    if (verb == "users")
        return runAction({kCollectionUsage, {"--status", "--uid", "--limit", "--cursor"}, {"ID"}, false,
                          [](AdminActions& a, const CommandLine& line, const Actor&) {
                              ListParams p;
                              for (const char* o : {"status", "uid", "limit", "cursor"})
                                  if (line.has(std::string("--") + o))
                                      p[o] = line.value(std::string("--") + o);
                              return a.members(word(line, 0), p);
                          },
                          [](const Json& page, std::ostream& o) {
                              TextTable table({"UID", "LOGID", "STATUS", "PROGRESS / REASON / ARCHIVE"}, 80);
                              for (const Json& m : page["items"]) {
                                  std::string what = listText(m["object"]);
                                  if (m["upload"].is_object())
                                      what = listText(m["upload"]["progress"]);
                                  else if (!listText(m["meaning"]).empty())
                                      what = listText(m["meaning"]) + " (" + listText(m["reason"]) + ")";
                                  table.addRow({listText(m["uid"]), listText(m["logId"]), listText(m["status"]), what});
                              }
                              table.print(o);
                              if (page["next"].is_string())
                                  o << "(more: --cursor " << page["next"].get<std::string>() << ")\n";
                          }},
                         rest, out, err);
    if (verb == "--help" || verb == "-h") {
        out << kCollectionUsage;
        return kExitOk;
    }
    err << "zentu-backend: collection needs add, list, show, users, cancel or download\n\n" << kCollectionUsage;
    return kExitUsage;
}

} // namespace zb
