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
    "  push        send a push message to a user's clients\n"
    "  tasks       list tasks with their state\n"
    "  uploads     list uploads with their progress\n"
    "  reports     list the report and failure requests received\n"
    "  get         copy a stored object out of the data folder\n"
    "  fault       inject faults for tests, or expire every token\n"
    "  ticket      make a login ticket (for trying the API by hand)\n"
    "\n"
    "Every command takes --data DIR and --help (COMMAND --help: its options);\n"
    "the listing commands take --json for scripts.\n"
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
    if (command == "task") {
        if (args.size() >= 2 && args[1] == "add" && refusesDataFolder(args, err))
            return kExitUsage;
        if (args.size() >= 2 && args[1] == "add")
            return runTaskAdd(Args(args.begin() + 2, args.end()), out, err);
        if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h")) {
            out << "usage: zentu-backend task add --data DIR --uid U --file JSON [OPTIONS]\n"
                   "(see zentu-backend task add --help)\n";
            return kExitOk;
        }
        err << "zentu-backend: unknown task command (did you mean \"task add\"?)\n";
        return kExitUsage;
    }
    const auto it = commands.find(command);
    if (it == commands.end()) {
        err << "zentu-backend: unknown command \"" << command << "\"\n\n" << kUsage;
        return kExitUsage;
    }
    if (command != "serve" && refusesDataFolder(args, err))
        return kExitUsage;
    return it->second(Args(args.begin() + 1, args.end()), out, err);
}

} // namespace zb
