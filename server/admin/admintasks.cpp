// Admin commands about tasks, push messages, reports and tickets.
#include "admin/admincommands.h"

#include "console/adminactions.h"

#include "base/clock.h"
#include "admin/commandline.h"
#include "base/crypto.h"
#include "state/db.h"
#include "views/failurereason.h"
#include "base/files.h"
#include "objects/objectstore.h"
#include "views/recordjson.h"
#include "protocol/requestdata.h"
#include "base/textutil.h"
#include "admin/texttable.h"
#include "protocol/tickets.h"

#include <limits>
#include <mutex>

namespace zb {

namespace {

const char* const kTaskAddUsage =
    "usage: zentu-backend task add --data DIR [--db URL] --uid U --file JSON [OPTIONS]\n"
    "\n"
    "Creates a pending collection task for user U and prints its taskId and\n"
    "logId. JSON is the task's file descriptions, a JSON array of objects with\n"
    "a \"type\" text and a \"file\" object, e.g.\n"
    "  '[{\"type\":\"log\",\"file\":{\"zentu.log\":\"\"}}]'\n"
    "or @FILE to read it from a file.\n"
    "\n"
    "options:\n"
    "  --uid U         user id (decimal)\n"
    "  --file JSON     file descriptions (or @FILE)\n"
    "  --size MiB      largest archive allowed, in MiB (default 0: no limit)\n"
    "  --task-id ID    taskId (default: a new random [A-Za-z0-9] text); any\n"
    "                  text is stored and served unchanged\n"
    "  --push          also push a message to the user's collector (app 10558)\n"
    "  --json          print JSON\n";

const char* const kPushUsage =
    "usage: zentu-backend push --data DIR [--db URL] --uid U [--app ID] [--message TEXT] [--json]\n"
    "\n"
    "Sends a push message to every client of user U polling application id ID\n"
    "(default 10558, the collector; 10744 is the secondary collector).\n"
    "\n"
    "options:\n"
    "  --uid U           user id (decimal)\n"
    "  --app ID          application id (default 10558)\n"
    "  --message TEXT    the message's text (default \"collect\")\n"
    "  --json            print JSON\n";

const char* const kTicketUsage =
    "usage: zentu-backend ticket --data DIR --uid U [--ttl S] [--secret-file FILE] [--json]\n"
    "\n"
    "Prints a login ticket for user U signed with the data folder's secret\n"
    "(as the host client makes them), valid for S seconds (default 600).\n";

bool readUidOption(const CommandLine& line, std::string* uid, std::ostream& err)
{
    uint64_t value = 0;
    // Uid 0 is no signed-in user: the host refuses it, a task for it would
    // never be fetched.
    if (!parseUnsigned(line.value("--uid"), std::numeric_limits<uint64_t>::max(), &value) || value == 0) {
        err << "zentu-backend: --uid must be a decimal user id from 1 to 18446744073709551615\n";
        return false;
    }
    *uid = std::to_string(value);
    return true;
}

bool readFileOption(const CommandLine& line, std::string* file, std::ostream& err)
{
    std::string text = line.value("--file");
    if (!text.empty() && text[0] == '@' && !readWholeFile(text.substr(1), &text, 1 << 20)) {
        err << "zentu-backend: cannot read " << text.substr(1) << "\n";
        return false;
    }
    std::string error;
    if (!validateFileDescriptions(text, &error)) {
        err << "zentu-backend: --file: " << error << "\n";
        return false;
    }
    for (const std::string& type : unknownFileTypes(text))
        err << "zentu-backend: warning: file type \"" << escapeForLog(type, 64)
            << "\" is not one the client collects (log, update, dump, install, absolute); it will be skipped\n";
    *file = text;
    return true;
}

bool pushMessage(BackendDb& db, const std::string& uid, int64_t appId, const std::string& text, int64_t* seq,
                 std::ostream& err)
{
    if (!db.addPush(uid, appId, text, nowSeconds(), seq)) {
        err << "zentu-backend: cannot store the push message\n";
        return false;
    }
    return true;
}

} // namespace

bool parseArguments(CommandLine& line, const Args& args, const char* usage, std::ostream& out,
                    std::ostream& err, int* exitCode)
{
    std::string error;
    if (!line.parse(args, &error)) {
        err << "zentu-backend: " << error << "\n\n" << usage;
        *exitCode = kExitUsage;
        return false;
    }
    if (line.has("--help")) {
        out << usage;
        *exitCode = kExitOk;
        return false;
    }
    if (!line.positional().empty()) {
        err << "zentu-backend: unexpected argument \"" << line.positional().front() << "\"\n\n" << usage;
        *exitCode = kExitUsage;
        return false;
    }
    return true;
}

bool parseCommand(CommandLine& line, const Args& args, const char* usage, std::ostream& out,
                  std::ostream& err, int* exitCode)
{
    if (!parseArguments(line, args, usage, out, err, exitCode))
        return false;
    if (line.value("--data").empty()) {
        err << "zentu-backend: --data DIR is required\n\n" << usage;
        *exitCode = kExitUsage;
        return false;
    }
    return true;
}

bool openDataDb(const CommandLine& line, BackendDb& db, std::ostream& err)
{
    const std::string dir = line.value("--data");
    std::string error;
    if (!makeFolders(dir, 0700) || !db.open(dir, line.value("--db"), &error)) {
        err << "zentu-backend: cannot open the data folder " << dir << ": " << error << "\n";
        return false;
    }
    return true;
}

ObjectStoreOptions objectStoreOptions(const CommandLine& line)
{
    ObjectStoreOptions options;
    options.location = line.value("--objects");
    options.s3Endpoint = line.value("--s3-endpoint");
    options.s3KeyFile = line.value("--s3-key-file");
    options.keyFile = line.value("--objects-key-file");
    return options;
}

int runTaskAdd(const Args& args, std::ostream& out, std::ostream& err)
{
    CommandLine line({"--data", "--db", "--uid", "--file", "--size", "--task-id"}, {"--push", "--json", "--help"});
    int code = 0;
    if (!parseCommand(line, args, kTaskAddUsage, out, err, &code))
        return code;
    std::string uid;
    std::string file;
    std::string error;
    long long size = 0;
    if (!readUidOption(line, &uid, err))
        return kExitUsage;
    if (!line.has("--file")) {
        err << "zentu-backend: --file is required (the task's file descriptions: JSON, or @FILE)\n";
        return kExitUsage;
    }
    if (!readFileOption(line, &file, err))
        return kExitUsage;
    if (!line.number("--size", 0, std::numeric_limits<int>::max(), &size, &error)) {
        err << "zentu-backend: " << error << "\n";
        return kExitUsage;
    }
    if (line.has("--task-id") && !isAcceptableTaskId(line.value("--task-id"))) {
        err << "zentu-backend: --task-id must be 1 to 256 bytes of UTF-8 text\n";
        return kExitUsage;
    }
    Json body{{"uid", uid}, {"size", std::to_string(size)}, {"files", Json::parse(file)}, {"push", line.has("--push")}};
    if (line.has("--task-id"))
        body["taskId"] = line.value("--task-id");
    BackendDb db;
    if (!openDataDb(line, db, err))
        return kExitFailed;
    // The console's own action: the same checks, audit row and answer.
    std::mutex unused;
    AdminActions actions(db, nullptr, unused, nullptr);
    const ApiResult made = actions.addTask(commandActor(), body);
    if (made.status != 201) {
        err << "zentu-backend: " << made.body.value("error", std::string("cannot store the task")) << "\n";
        return made.status == 400 ? kExitUsage : kExitFailed;
    }
    const Json& t = made.body;
    if (line.has("--json")) {
        out << jsonText(t) << "\n";
    } else {
        out << "taskId=" << escapeForLog(t["taskId"].get<std::string>(), 300) << " logId=" << t["logId"].get<std::string>()
            << " uid=" << uid;
        if (t["pushed"].get<bool>())
            out << " pushed seq=" << t["seq"].get<int64_t>();
        out << "\n";
    }
    return kExitOk;
}

int runPush(const Args& args, std::ostream& out, std::ostream& err)
{
    CommandLine line({"--data", "--db", "--uid", "--app", "--message"}, {"--json", "--help"});
    int code = 0;
    if (!parseCommand(line, args, kPushUsage, out, err, &code))
        return code;
    std::string uid;
    std::string error;
    long long app = kCollectorAppId;
    if (!readUidOption(line, &uid, err))
        return kExitUsage;
    if (!line.number("--app", 0, std::numeric_limits<uint32_t>::max(), &app, &error)) {
        err << "zentu-backend: " << error << "\n";
        return kExitUsage;
    }
    const std::string text = line.value("--message", "collect");
    if (text.size() > 64 * 1024 || !isValidUtf8(text)) {
        err << "zentu-backend: the message must be UTF-8 text of at most 64 KiB\n";
        return kExitUsage;
    }
    BackendDb db;
    if (!openDataDb(line, db, err))
        return kExitFailed;
    int64_t seq = 0;
    if (!pushMessage(db, uid, app, text, &seq, err))
        return kExitFailed;
    if (line.has("--json"))
        out << jsonText(Json{{"uid", uid}, {"appId", app}, {"seq", seq}}) << "\n";
    else
        out << "pushed to uid=" << uid << " app=" << app << " seq=" << seq << "\n";
    return kExitOk;
}

int runTicket(const Args& args, std::ostream& out, std::ostream& err)
{
    CommandLine line({"--data", "--uid", "--ttl", "--secret-file"}, {"--json", "--help"});
    int code = 0;
    if (!parseCommand(line, args, kTicketUsage, out, err, &code))
        return code;
    std::string uid;
    std::string error;
    long long ttl = 600;
    if (!readUidOption(line, &uid, err))
        return kExitUsage;
    if (!line.number("--ttl", 1, 10LL * 365 * 86400, &ttl, &error)) {
        err << "zentu-backend: " << error << "\n";
        return kExitUsage;
    }
    const std::string secretFile = line.value("--secret-file", joinPath(line.value("--data"), "login-secret"));
    std::string key;
    if (!loadSecretFile(secretFile, &key, &error)) {
        err << "zentu-backend: " << error << " (start the server once to make it)\n";
        return kExitFailed;
    }
    const int64_t expiry = nowSeconds() + ttl;
    const std::string ticket = makeTicket(key, uid, expiry);
    if (line.has("--json"))
        out << jsonText(Json{{"uid", uid}, {"expiry", expiry}, {"ticket", ticket}}) << "\n";
    else
        out << ticket << "\n";
    return kExitOk;
}

} // namespace zb
