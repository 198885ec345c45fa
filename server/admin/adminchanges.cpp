// Admin commands that change what the console changes: cancel and push a
// task, delete a stored archive, retention, operators; and the archive's
// entry list. Each runs the admin API's own action and prints its answer.
#include "admin/admincommands.h"

#include "console/adminactions.h"
#include "admin/commandline.h"
#include "state/db.h"
#include "objects/objectstore.h"
#include "base/textutil.h"
#include "admin/texttable.h"

#include <pwd.h>
#include <unistd.h>

#include <functional>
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
