#pragma once

// The subcommands of `zentu-backend`. Each takes its arguments (without the
// command words), writes results to `out` (a table, or JSON with --json)
// and problems to `err`, and returns the exit status.

#include "console/adminactions.h"

#include <ostream>
#include <string>
#include <vector>

namespace zb {

class BackendDb;
class CommandLine;
struct ObjectStoreOptions;

using Args = std::vector<std::string>;

int runServe(const Args& args, std::ostream& out, std::ostream& err);
int runTaskAdd(const Args& args, std::ostream& out, std::ostream& err);
int runPush(const Args& args, std::ostream& out, std::ostream& err);
int runTasks(const Args& args, std::ostream& out, std::ostream& err);
int runReports(const Args& args, std::ostream& out, std::ostream& err);
int runTicket(const Args& args, std::ostream& out, std::ostream& err);
int runUploads(const Args& args, std::ostream& out, std::ostream& err);
int runGet(const Args& args, std::ostream& out, std::ostream& err);
int runFault(const Args& args, std::ostream& out, std::ostream& err);
// The console's lists and actions (adminconsole.cpp, adminchanges.cpp)
int runClients(const Args& args, std::ostream& out, std::ostream& err);
int runObjects(const Args& args, std::ostream& out, std::ostream& err);
int runAudit(const Args& args, std::ostream& out, std::ostream& err);
int runTaskCancel(const Args& args, std::ostream& out, std::ostream& err);
int runTaskPush(const Args& args, std::ostream& out, std::ostream& err);
int runObjectDelete(const Args& args, std::ostream& out, std::ostream& err);
int runEntries(const Args& args, std::ostream& out, std::ostream& err);
int runRetention(const Args& args, std::ostream& out, std::ostream& err);
int runOperator(const Args& args, std::ostream& out, std::ostream& err);
int runRotate(const Args& args, std::ostream& out, std::ostream& err);
// The embedded state copied out and in (adminbackup.cpp)
int runBackup(const Args& args, std::ostream& out, std::ostream& err);
int runRestore(const Args& args, std::ostream& out, std::ostream& err);
int runCollection(const Args& args, std::ostream& out, std::ostream& err);

// Shared by the commands.
// The local user, as the audit log names a command's operator ("cli:root").
Actor commandActor();

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Parses `args` for a command that takes no positional arguments; prints
// `usage` for --help (returning kExitOk through `exitCode`) or an error
// with the usage line.
bool parseArguments(CommandLine& line, const Args& args, const char* usage, std::ostream& out,
                    std::ostream& err, int* exitCode);
// The same for a command on the data folder: --data DIR is required too.
bool parseCommand(CommandLine& line, const Args& args, const char* usage, std::ostream& out,
                  std::ostream& err, int* exitCode);
// Opens the database of --data (or --db); false (with a message) when it cannot.
bool openDataDb(const CommandLine& line, BackendDb& db, std::ostream& err);
// The object store that --objects, --s3-endpoint and --s3-key-file name.
ObjectStoreOptions objectStoreOptions(const CommandLine& line);

} // namespace zb
