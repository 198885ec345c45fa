#include "admin/cli.h"

#include "admin/admincommands.h"
#include "state/db.h"
#include "base/files.h"

#include <functional>
#include <map>

namespace zb {

namespace {

const char* const kUsage =
    "usage: zentu-backend COMMAND [OPTIONS]\n"
    "\n"
    "The reference back end of the collection component: log API, object\n"
    "storage and push channel, with admin commands that work while it runs.\n"
    "\n"
    "commands:\n"
    "  serve       run the back end (--data DIR, listens on 127.0.0.1)\n"
    "  task add    create a collection task for a user\n"
    "  task cancel cancel a pending task\n"
    "  task push   push a pending task to its user's collector again\n"
    "  push        send a push message to a user's clients\n"
    "  tasks       list tasks with their state\n"
    "  uploads     list uploads with their progress\n"
    "  reports     list the report and failure requests received\n"
    "  clients     list the users' hosts by their last push poll\n"
    "  objects     list the stored archives\n"
    "  entries     list the entries of a stored archive\n"
    "  object delete  delete a stored archive\n"
    "  retention   show, set or apply how long archives are kept\n"
    "  operator    add, list or remove the console's named tokens\n"
    "  audit       list the audit log of every change\n"
    "  collection  ask many users for the same files and follow them as one\n"
    "  get         copy a stored object out of the data folder\n"
    "  fault       inject faults for tests, or expire every token\n"
    "  rotate      seal the stored objects with a new objects key\n"
    "  backup      copy the data folder's state out while the server runs\n"
    "  restore     put a backup into an empty data folder\n"
    "  ticket      make a login ticket (for trying the API by hand)\n"
    "\n"
    "Every command takes --data DIR and --help (COMMAND --help: its options);\n"
    "--json prints what the console's admin API answers for the same question;\n"
    "the lists are paged like it (--limit, --cursor; --all for every row).\n"
    "\n"
    "options:\n"
    "  --help      this text\n"
    "  --version   the version\n"
    "\n"
    "Times in the logs and tables are ISO 8601 local time with the offset from\n"
    "UTC. Exit status: 0 done, 1 failed, 2 wrong usage.\n";

// The value of `--name V` or `--name=V` in an admin command's arguments.
std::string optionValue(const Args& args, const std::string& name)
{
    std::string value;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name && i + 1 < args.size())
            value = args[i + 1];
        else if (args[i].rfind(name + "=", 0) == 0)
            value = args[i].substr(name.size() + 1);
    }
    return value;
}

// Only `serve` makes a back end: any other command on a folder without its
// database is a mistyped --data, refused before anything is created there.
bool refusesDataFolder(const Args& args, std::ostream& err)
{
    const std::string dir = optionValue(args, "--data");
    if (dir.empty() || BackendDb::isPostgresLocation(optionValue(args, "--db")))
        return false;
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h")
            return false;
    }
    if (fileExists(BackendDb::fileIn(dir)))
        return false;
    err << "zentu-backend: " << dir << " holds no back-end database (start \"zentu-backend serve --data " << dir
        << "\" first)\n";
    return true;
}

} // namespace

int runBackendCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    using Runner = std::function<int(const Args&, std::ostream&, std::ostream&)>;
    static const std::map<std::string, Runner> commands = {
        {"serve", runServe},   {"push", runPush},       {"tasks", runTasks}, {"reports", runReports},
        {"ticket", runTicket}, {"uploads", runUploads}, {"get", runGet},     {"fault", runFault},
        {"clients", runClients}, {"objects", runObjects}, {"audit", runAudit}, {"entries", runEntries},
        {"retention", runRetention}, {"operator", runOperator}, {"rotate", runRotate},
        {"backup", runBackup}, {"restore", runRestore}, {"collection", runCollection},
    };
    if (args.empty()) {
        err << "zentu-backend: a command is needed\n\n" << kUsage;
        return kExitUsage;
    }
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        out << kUsage;
        return kExitOk;
    }
    if (command == "--version") {
        out << "zentu-backend " ZENTU_BACKEND_VERSION "\n";
        return kExitOk;
    }
    // Commands of two words: "task add", "object delete".
    static const std::map<std::string, std::map<std::string, Runner>> pairs = {
        {"task", {{"add", runTaskAdd}, {"cancel", runTaskCancel}, {"push", runTaskPush}}},
        {"object", {{"delete", runObjectDelete}}},
    };
    const auto pair = pairs.find(command);
    if (pair != pairs.end()) {
        const std::string verb = args.size() >= 2 ? args[1] : std::string();
        std::string verbs;
        for (const auto& v : pair->second)
            verbs += (verbs.empty() ? "" : ", ") + command + " " + v.first;
        const auto run = pair->second.find(verb);
        if (run == pair->second.end() && (verb == "--help" || verb == "-h")) {
            out << "usage: zentu-backend " << command << " VERB ... (" << verbs << "; VERB --help: its options)\n";
            return kExitOk;
        }
        if (run == pair->second.end()) {
            err << "zentu-backend: unknown " << command << " command (" << verbs << ")\n";
            return kExitUsage;
        }
        if (refusesDataFolder(args, err))
            return kExitUsage;
        return run->second(Args(args.begin() + 2, args.end()), out, err);
    }
    const auto it = commands.find(command);
    if (it == commands.end()) {
        err << "zentu-backend: unknown command \"" << command << "\"\n\n" << kUsage;
        return kExitUsage;
    }
    if (command != "serve" && command != "restore" && refusesDataFolder(args, err))
        return kExitUsage;
    return it->second(Args(args.begin() + 1, args.end()), out, err);
}

} // namespace zb
