// `zentu-backend serve`: runs the back end until SIGINT or SIGTERM.
#include "admincommands.h"
#include "backendserver.h"
#include "commandline.h"
#include "db.h"
#include "requestlog.h"

#include <pthread.h>
#include <signal.h>

namespace zb {

namespace {

const char* const kServeUsage =
    "usage: zentu-backend serve --data DIR [OPTIONS]\n"
    "\n"
    "Runs the log API and push listener and the storage listener until SIGINT\n"
    "or SIGTERM (then it stops cleanly and exits 0). Once both listen, it\n"
    "prints one line with their addresses and writes them to DIR/endpoints.json.\n"
    "\n"
    "options:\n"
    "  --data DIR          data folder (database, stored objects, secret, log)\n"
    "  --bind ADDR         address to listen on (default 127.0.0.1)\n"
    "  --api-port N        log API and push port (default 18080; 0: any free port)\n"
    "  --storage-port N    storage port (default 18081; 0: any free port)\n"
    "  --token-ttl S       lifetime of upload tokens in seconds (default 3600)\n"
    "  --upload-ttl S      incomplete uploads idle this long are removed\n"
    "                      (default 604800, 7 days)\n"
    "  --secret-file FILE  login-ticket secret (64 hex characters); default\n"
    "                      DIR/login-secret, made (mode 0600) on first run\n"
    "  --log FILE|-        request log (default DIR/server.log; -: standard error)\n"
    "  --log-level LEVEL   lowest level logged: debug, info (default), warning,\n"
    "                      error or off\n"
    "  --threads N         worker threads per listener (default 64)\n"
    "  --db URL            state in this PostgreSQL database (postgresql://...)\n"
    "                      instead of DIR/backend.db; any number of processes\n"
    "                      may serve one database\n"
    "  --objects s3://BUCKET  stored objects in this S3 bucket instead of\n"
    "                      DIR/objects (needs --s3-endpoint and --s3-key-file)\n"
    "  --s3-endpoint URL   the S3 service, e.g. http://127.0.0.1:7480\n"
    "  --s3-key-file FILE  S3 access key and secret key, one per line\n"
    "  --console-port N    admin API and web console on port N (0: any free\n"
    "                      port; default: no console); endpoints.json gets its\n"
    "                      URL as \"console\"\n"
    "  --admin-token-file FILE\n"
    "                      the console's admin token (64 hex characters); default\n"
    "                      DIR/admin-token, made (mode 0600) on first run\n";

// Fills the options from the command line and returns false with a message in error at the first
// problem. Numbers go through long long copies seeded with the defaults; the checks that need no
// range come after the copying, so on failure the options may already be partly filled.
bool readServeOptions(const CommandLine& line, ServeOptions* options, std::string* error)
{
    long long apiPort = options->apiPort;
    long long storagePort = options->storagePort;
    long long tokenTtl = options->tokenTtlSeconds;
    long long uploadTtl = options->uploadTtlSeconds;
    long long threads = options->threadsPerListener;
    // -1 stands for no console and lies outside the range accepted below, so the number is read
    // only when the option is given.
    long long consolePort = -1;
    // The chain stops at the first bad number, before anything in options has changed.
    if (!line.number("--api-port", 0, 65535, &apiPort, error) ||
        !line.number("--storage-port", 0, 65535, &storagePort, error) ||
        !line.number("--token-ttl", 1, 10LL * 365 * 86400, &tokenTtl, error) ||
        !line.number("--upload-ttl", 1, 10LL * 365 * 86400, &uploadTtl, error) ||
        !line.number("--threads", 4, 1024, &threads, error) ||
        (line.has("--console-port") && !line.number("--console-port", 0, 65535, &consolePort, error)))
        return false;
    options->dataDir = line.value("--data");
    options->bind = line.value("--bind", options->bind);
    // The narrowing casts here and below rely on the ranges above: ports end at 65535 and threads
    // at 1024, so both fit an int.
    options->apiPort = static_cast<int>(apiPort);
    options->storagePort = static_cast<int>(storagePort);
    options->tokenTtlSeconds = tokenTtl;
    options->uploadTtlSeconds = uploadTtl;
    // An empty string is a meaningful value for this field, the log target, the database and the
    // admin token file: ServeOptions takes it as the default in the data folder.
    options->secretFile = line.value("--secret-file");
    options->logTarget = line.value("--log");
    options->threadsPerListener = static_cast<int>(threads);
    options->dbLocation = line.value("--db");
    options->objects = objectStoreOptions(line);
    options->consolePort = static_cast<int>(consolePort);
    options->adminTokenFile = line.value("--admin-token-file");
    RequestLog::Level level = RequestLog::Level::Info;
    if (line.has("--log-level") && !RequestLog::parseLevel(line.value("--log-level"), &level)) {
        *error = "--log-level must be debug, info, warning, error or off";
        return false;
    }
    // The level is a static setting of RequestLog, not a field of the options, so it has to be
    // applied here, before the server starts.
    RequestLog::setMinimumLevel(level);
    if (options->dataDir.empty()) {
        *error = "--data DIR is required";
        return false;
    }
    // Two zeros pass, since each asks for any free port; 18080 given for both is refused.
    if (options->apiPort != 0 && options->apiPort == options->storagePort) {
        *error = "--api-port and --storage-port must differ";
        return false;
    }
    return true;
}

} // namespace

// Parses the arguments, blocks the stop signals, starts the server, announces its addresses and
// then sleeps in sigwait until it is told to stop. Bad options and a failed start return different
// exit codes.
int runServe(const Args& args, std::ostream& out, std::ostream& err)
{
    CommandLine line({"--data", "--bind", "--api-port", "--storage-port", "--token-ttl", "--upload-ttl",
                      "--secret-file", "--log", "--log-level", "--threads", "--db", "--objects", "--s3-endpoint",
                      "--s3-key-file", "--console-port", "--admin-token-file"},
                     {"--help"});
    int code = 0;
    // When parsing ends the command here, the exit code to return is already in code.
    if (!parseCommand(line, args, kServeUsage, out, err, &code))
        return code;
    ServeOptions options;
    std::string error;
    if (!readServeOptions(line, &options, &error)) {
        err << "zentu-backend: serve: " << error << "\n";
        return kExitUsage;
    }

    // Every thread made from here on inherits the blocked signals, so only
    // sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // This has to come before the server is built: a thread started earlier would keep the signals
    // unblocked, and SIGTERM could end the process there without reaching stop(). A signal that
    // arrives during start() stays pending and is picked up by sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    BackendServer server;
    if (!server.start(options, &error)) {
        err << "zentu-backend: serve: " << error << "\n";
        return kExitFailed;
    }
    // Printed only after start() has succeeded, so a script can take this line as the sign that
    // the server is up.
    out << "zentu-backend listening api=" << server.apiUrl() << " storage=" << server.storageHost();
    // The server's own port is tested, not the option: it starts at 0 and stays there without a
    // console, whereas the option uses -1 for none and 0 for any free port.
    if (server.consolePort() > 0)
        out << " console=" << server.consoleUrl();
    // endl flushes, so a program reading the output through a pipe gets the line now and not when
    // the server exits.
    out << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    // Goes to err, which leaves the address line as the only thing a successful run writes to out
    // from here. After SIGTERM it reports signal 15.
    err << "zentu-backend stopped (signal " << received << ")" << std::endl;
    return kExitOk;
}

} // namespace zb
