// `zentu-backend serve`: runs the back end until SIGINT or SIGTERM.
#include "admin/admincommands.h"
#include "serve/backendserver.h"
#include "serve/systemdnotify.h"
#include "serve/watchdogpinger.h"
#include "admin/commandline.h"
#include "state/db.h"
#include "protocol/requestlog.h"

#include <pthread.h>
#include <sys/resource.h>
#include <signal.h>

#include <chrono>

namespace zb {

namespace {

// The defaults and limits quoted here are plain text. The values in force come from the initial
// ServeOptions and the ranges in readServeOptions, so a change there has to be repeated here, and
// a new option must also enter the list in runServe.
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
    "  --ticket-max-age S  login tickets expiring more than S seconds (plus 60 s\n"
    "                      of clock skew) ahead are refused (default 600)\n"
    "  --upload-ttl S      incomplete uploads idle this long are removed\n"
    "                      (default 604800, 7 days)\n"
    "  --secret-file FILE  login-ticket secret (64 hex characters); default\n"
    "                      DIR/login-secret, made (mode 0600) on first run\n"
    "  --log FILE|-        request log (default DIR/server.log; -: standard error)\n"
    "  --log-level LEVEL   lowest level logged: debug, info (default), warning,\n"
    "                      error or off\n"
    "  --threads N         worker threads per listener (default 16; waiting\n"
    "                      polls take none)\n"
    "  --tls-cert FILE     serve https on every listener with this PEM\n"
    "                      certificate (chain) ...\n"
    "  --tls-key FILE      ... and this PEM private key\n"
    "  --tls-ca FILE       the CA that clients verify the certificate with;\n"
    "                      its absolute path goes to endpoints.json (\"caFile\")\n"
    "  --public-api URL    log API base URL told to clients (default: the\n"
    "                      bound address), e.g. https://logs.example.com\n"
    "  --public-storage HOST:PORT  storage address told to clients (the zone\n"
    "                      and download host; default: the bound address)\n"
    "  --max-connections-per-address N  connections one client address may\n"
    "                      hold on each listener (default 256)\n"
    "  --max-polls N       waiting long polls; more are answered 503 with\n"
    "                      Retry-After (default and upper bound: what the\n"
    "                      open-file limit holds beside a reserve for other\n"
    "                      requests)\n"
    "  --read-timeout S    a connection silent this long while sending its\n"
    "                      request, or not reading its answer, is closed (default 10)\n"
    "  --header-timeout S  a request's headers complete within S seconds (default 10)\n"
    "  --min-body-rate B   a body keeps to B bytes/s on average over any window\n"
    "                      of --body-rate-window S seconds (defaults 8192, 10)\n"
    "  --chunked-body-timeout S  a body without a length ends within S seconds\n"
    "                      (default 60)\n"
    "  --max-body-memory MIB  request bytes held in memory at once by all\n"
    "                      listeners; past it reads wait (default 64)\n"
    "  --max-polls-per-user N  waiting long polls of one user (default 8)\n"
    "  --max-apps-per-user N  application ids one user polls under (default 16)\n"
    "  --tokens-per-minute N  upload tokens one user gets in any 60 s (default 30)\n"
    "  --db URL            state in this PostgreSQL database (postgresql://...)\n"
    "                      instead of DIR/backend.db; any number of processes\n"
    "                      may serve one database\n"
    "  --objects s3://BUCKET  stored objects in this S3 bucket instead of\n"
    "                      DIR/objects (needs --s3-endpoint and --s3-key-file)\n"
    "  --s3-endpoint URL   the S3 service, e.g. http://127.0.0.1:7480\n"
    "  --s3-key-file FILE  S3 access key and secret key, one per line\n"
    "  --metrics-port N    Prometheus metrics (GET /metrics) on port N (0: any\n"
    "                      free port; default: none); endpoints.json gets it\n"
    "                      as \"metricsPort\"\n"
    "  --metrics-bind ADDR address of the metrics listener (default 127.0.0.1)\n"
    "  --drain-timeout S   on SIGTERM, how long requests under way (parts being\n"
    "                      sent) may take before the server stops (default 30)\n"
    "  --objects-key-file FILE  the key stored objects are sealed with\n"
    "                      (AES-256-GCM); default DIR/objects-key, made (mode\n"
    "                      0600) on first run; every process of one store needs\n"
    "                      the same file\n"
    "  --console-port N    admin API and web console on port N (0: any free\n"
    "                      port; default: no console); endpoints.json gets its\n"
    "                      URL as \"console\"\n"
    "  --console-bind ADDR the console's address (default 127.0.0.1, whatever\n"
    "                      --bind is)\n"
    "  --admin-token-file FILE\n"
    "                      the console's admin token (64 hex characters); default\n"
    "                      DIR/admin-token, made (mode 0600) on first run\n";

// "host:port" with a port of 1-65535 and a bracketed IPv6 host.
bool isHostAndPort(const std::string& text)
{
    // The last colon separates host and port, so logs.example.com:443 gives logs.example.com and
    // 443. A text without a colon, or with nothing before or after it, is turned down, which also
    // keeps host and port from being empty below.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    const std::string host = text.substr(0, colon);
    // A colon left in the host means an IPv6 address, which needs both brackets: [::1]:8080
    // passes, while ::1:8080 splits into ::1 and 8080 and is turned down.
    if (host.find(':') != std::string::npos && (host.front() != '[' || host.back() != ']'))
        return false;
    const std::string port = text.substr(colon + 1);
    // With one to five digits and nothing else, stol cannot throw. The largest value that reaches
    // it is 99999, which the range test then rejects, as it does 0.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = std::stol(port);
    return value >= 1 && value <= 65535;
}

// Raises the soft limit on open files to the hard limit, which a process may do without
// privileges. A failure is ignored, and the server then runs with the limit it was given.
void raiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Fills options from the command line in two rounds of number parsing, then checks the options
// that depend on each other. On false, *error holds the reason and options may be partly filled,
// so the caller must not start a server with it. The log level is the one setting that takes
// effect at once instead of being stored in options.
bool readServeOptions(const CommandLine& line, ServeOptions* options, std::string* error)
{
    // number() works on long long, while the fields have narrower or unsigned types. The locals
    // start from the defaults in options and are cast back only after the range checks, so no cast
    // cuts a value off.
    long long apiPort = options->apiPort;
    long long storagePort = options->storagePort;
    long long tokenTtl = options->tokenTtlSeconds;
    long long ticketMaxAge = options->ticketMaxLifetimeSeconds;
    long long uploadTtl = options->uploadTtlSeconds;
    long long threads = options->threadsPerListener;
    // -1 stands for a port that was not asked for, because 0 already means any free port.
    long long consolePort = -1;
    long long metricsPort = -1;
    long long drainSeconds = options->drainSeconds;
    long long perAddress = options->maxConnectionsPerAddress;
    long long maxPolls = static_cast<long long>(options->maxWaitingPolls);
    long long readTimeout = options->readTimeoutSeconds;
    long long headerTimeout = options->headerTimeoutSeconds;
    long long minBodyRate = static_cast<long long>(options->minBodyRate);
    long long bodyWindow = options->bodyRateWindowSeconds;
    long long chunkedTimeout = options->chunkedBodySeconds;
    // The option counts in MiB and the field in bytes: 67108864 >> 20 is 64 here, and 64 << 20
    // gives 67108864 again below. The upper bound of 1 << 20 MiB is 1 TiB, hence the cast to
    // size_t before the shift back.
    long long bodyMemoryMib = static_cast<long long>(options->maxBodyMemory >> 20);
    long long pollsPerUser = static_cast<long long>(options->maxPollsPerUser);
    long long appsPerUser = static_cast<long long>(options->maxAppsPerUser);
    long long tokensPerMinute = options->tokensPerUserPerMinute;
    // The || chain ends at the first value out of range, so *error describes that option and the
    // later ones are not looked at. None of this group is stored until the whole group has passed.
    if (!line.number("--header-timeout", 1, 3600, &headerTimeout, error) ||
        !line.number("--min-body-rate", 0, 1LL << 30, &minBodyRate, error) ||
        !line.number("--body-rate-window", 1, 3600, &bodyWindow, error) ||
        !line.number("--chunked-body-timeout", 1, 3600, &chunkedTimeout, error) ||
        !line.number("--max-body-memory", 1, 1LL << 20, &bodyMemoryMib, error) ||
        !line.number("--max-polls-per-user", 1, 10000000, &pollsPerUser, error) ||
        !line.number("--max-apps-per-user", 1, 100000, &appsPerUser, error) ||
        !line.number("--tokens-per-minute", 1, 1000000, &tokensPerMinute, error))
        return false;
    options->headerTimeoutSeconds = static_cast<unsigned>(headerTimeout);
    options->minBodyRate = static_cast<size_t>(minBodyRate);
    options->bodyRateWindowSeconds = static_cast<unsigned>(bodyWindow);
    options->chunkedBodySeconds = static_cast<unsigned>(chunkedTimeout);
    options->maxBodyMemory = static_cast<size_t>(bodyMemoryMib) << 20;
    options->maxPollsPerUser = static_cast<size_t>(pollsPerUser);
    options->maxAppsPerUser = static_cast<size_t>(appsPerUser);
    options->tokensPerUserPerMinute = static_cast<int>(tokensPerMinute);
    // The metrics and console ports are parsed only when given, since their -1 lies outside the
    // range 0 to 65535. The LL suffixes make the products long long from the start; ten years come
    // to 315360000 seconds.
    if (!line.number("--max-connections-per-address", 1, 1000000, &perAddress, error) ||
        !line.number("--max-polls", 0, 10000000, &maxPolls, error) ||
        !line.number("--read-timeout", 1, 3600, &readTimeout, error) ||
        !line.number("--api-port", 0, 65535, &apiPort, error) ||
        !line.number("--storage-port", 0, 65535, &storagePort, error) ||
        !line.number("--token-ttl", 1, 10LL * 365 * 86400, &tokenTtl, error) ||
        !line.number("--ticket-max-age", 1, 7LL * 86400, &ticketMaxAge, error) ||
        !line.number("--upload-ttl", 1, 10LL * 365 * 86400, &uploadTtl, error) ||
        !line.number("--threads", 4, 1024, &threads, error) ||
        !line.number("--drain-timeout", 0, 3600, &drainSeconds, error) ||
        (line.has("--metrics-port") && !line.number("--metrics-port", 0, 65535, &metricsPort, error)) ||
        (line.has("--console-port") && !line.number("--console-port", 0, 65535, &consolePort, error)))
        return false;
    // Options that take text are copied as they are. Where a second argument is given, it is the
    // default already in options; the others have none here.
    options->dataDir = line.value("--data");
    options->bind = line.value("--bind", options->bind);
    options->apiPort = static_cast<int>(apiPort);
    options->storagePort = static_cast<int>(storagePort);
    options->tokenTtlSeconds = tokenTtl;
    options->ticketMaxLifetimeSeconds = ticketMaxAge;
    options->uploadTtlSeconds = uploadTtl;
    options->secretFile = line.value("--secret-file");
    options->logTarget = line.value("--log");
    options->threadsPerListener = static_cast<int>(threads);
    options->dbLocation = line.value("--db");
    options->objects = objectStoreOptions(line);
    options->consolePort = static_cast<int>(consolePort);
    options->consoleBind = line.value("--console-bind", options->consoleBind);
    options->metricsPort = static_cast<int>(metricsPort);
    options->metricsBind = line.value("--metrics-bind", options->metricsBind);
    options->drainSeconds = static_cast<int>(drainSeconds);
    options->adminTokenFile = line.value("--admin-token-file");
    // Info applies when --log-level is absent. The minimum level is set through a static call, not
    // through options, so it must be set before the server starts logging.
    RequestLog::Level level = RequestLog::Level::Info;
    if (line.has("--log-level") && !RequestLog::parseLevel(line.value("--log-level"), &level)) {
        *error = "--log-level must be debug, info, warning, error or off";
        return false;
    }
    RequestLog::setMinimumLevel(level);
    options->maxConnectionsPerAddress = static_cast<unsigned>(perAddress);
    options->maxWaitingPolls = static_cast<size_t>(maxPolls);
    options->readTimeoutSeconds = static_cast<unsigned>(readTimeout);
    options->tlsCertFile = line.value("--tls-cert");
    options->tlsKeyFile = line.value("--tls-key");
    options->tlsCaFile = line.value("--tls-ca");
    options->publicApi = line.value("--public-api");
    options->publicStorage = line.value("--public-storage");
    // Differing emptiness means exactly one of the two was given. Both absent is valid and leaves
    // TLS off.
    if (options->tlsCertFile.empty() != options->tlsKeyFile.empty()) {
        *error = "--tls-cert and --tls-key go together";
        return false;
    }
    // Testing the certificate alone is enough, because the check above has made sure that the key
    // is there whenever the certificate is.
    if (!options->tlsCaFile.empty() && options->tlsCertFile.empty()) {
        *error = "--tls-ca needs --tls-cert and --tls-key";
        return false;
    }
    if (!options->publicApi.empty() && options->publicApi.rfind("http://", 0) != 0 &&
        options->publicApi.rfind("https://", 0) != 0) {
        *error = "--public-api must be an http:// or https:// URL";
        return false;
    }
    if (!options->publicStorage.empty() && !isHostAndPort(options->publicStorage)) {
        *error = "--public-storage must be HOST:PORT (an IPv6 address in brackets)";
        return false;
    }
    if (options->dataDir.empty()) {
        *error = "--data DIR is required";
        return false;
    }
    // Two zeros are allowed, because each listener then gets a free port of its own; 18080 for
    // both is turned down here, before a listener tries to bind it.
    if (options->apiPort != 0 && options->apiPort == options->storagePort) {
        *error = "--api-port and --storage-port must differ";
        return false;
    }
    return true;
}

} // namespace

// Runs the server from start to clean stop on the calling thread, which after the start only waits
// for signals. The order matters: signals are blocked and the file limit is raised before the
// server starts, readiness is announced after it listens, and draining comes last. Bad options
// give kExitUsage, a failed start kExitFailed, and a stop by signal kExitOk.
int runServe(const Args& args, std::ostream& out, std::ostream& err)
{
    // The first list names the options that take a value, the second the bare flags. The store
    // options such as --s3-endpoint belong here too, although objectStoreOptions reads them and
    // not readServeOptions.
    CommandLine line({"--data", "--bind", "--api-port", "--storage-port", "--token-ttl", "--upload-ttl",
                      "--secret-file", "--log", "--log-level", "--threads", "--db", "--objects", "--s3-endpoint",
                      "--s3-key-file", "--console-port", "--admin-token-file", "--metrics-port", "--metrics-bind",
                      "--drain-timeout",
                      "--tls-cert", "--tls-key", "--tls-ca", "--public-api", "--public-storage",
                      "--max-connections-per-address", "--max-polls", "--read-timeout",
                      "--header-timeout", "--min-body-rate", "--body-rate-window", "--chunked-body-timeout",
                      "--max-body-memory", "--max-polls-per-user", "--max-apps-per-user", "--tokens-per-minute",
                      "--console-bind",
                      "--ticket-max-age", "--objects-key-file"},
                     {"--help"});
    int code = 0;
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
    // SIGHUP is in the set beside the two stop signals, because its default action would end the
    // process instead of reopening the log.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a connection that the client has closed would otherwise kill the process; with
    // the signal ignored, the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    // Every connection, waiting polls included, is a descriptor.
    raiseOpenFileLimit();

    // Declared before manager and pinger, so it is destroyed after them, and the pinger does not
    // outlive the server it was given.
    BackendServer server;
    if (!server.start(options, &error)) {
        err << "zentu-backend: serve: " << error << "\n";
        return kExitFailed;
    }
    // Printed only after start has succeeded, so a script may wait for this line. endl flushes it,
    // which matters when out is a pipe and the process then waits for hours.
    out << "zentu-backend listening api=" << server.apiUrl() << " storage=" << server.storageHost();
    if (server.consolePort() > 0)
        out << " console=" << server.consoleUrl();
    out << std::endl;
    SystemdNotify manager;
    // READY=1 tells systemd that the start is complete. Sent any earlier, it would let dependent
    // units start before the listeners answer.
    manager.send("READY=1\nSTATUS=serving api=" + server.apiUrl() + " storage=" + server.storageHost());
    WatchdogPinger pinger(manager, server);
    int received = 0;
    for (;;) {
        // Blocked signals stay pending, so a SIGTERM that arrives during the start is not lost but
        // taken here at once. Several SIGHUPs that arrive close together may count as one, which
        // is enough for reopening a log.
        sigwait(&stopSignals, &received);
        // Only SIGHUP stays in the loop. A log that cannot be reopened is reported and serving
        // goes on.
        if (received != SIGHUP)
            break;
        // logrotate moved the file away: lines go to a new one of its name.
        if (!server.reopenLog(&error))
            err << "zentu-backend: serve: " << error << std::endl;
    }
    // Sent before the drain, so that systemd shows the service as stopping for as long as requests
    // are still being finished.
    manager.send("STOPPING=1\nSTATUS=draining");
    pinger.stop();
    // The stop signals are still blocked during the drain, so a second SIGINT or SIGTERM does not
    // cut it short; --drain-timeout, from 0 to 3600 seconds, sets the time given to it.
    server.drain(std::chrono::seconds(options.drainSeconds));
    // received holds the signal that ended the loop, for example 15 for SIGTERM or 2 for SIGINT;
    // it cannot be SIGHUP here.
    err << "zentu-backend stopped (signal " << received << ")" << std::endl;
    return kExitOk;
}

} // namespace zb
