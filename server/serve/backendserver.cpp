/*
 * Runs the back end as one object: start reads the TLS files, opens the state in the data folder,
 * brings up the listeners, then starts the background work and publishes the endpoints file.
 * Handlers reach the shared parts through m_ctx, which is built from the database, store, tokens,
 * hub, faults and log, so those must outlive the listeners. stop therefore ends threads and
 * listeners before it frees anything they use, and also clears up after a start that failed
 * halfway. drain lets requests under way finish, within a bound, and then calls stop.
 */
#include "serve/backendserver.h"
#include "serve/descriptorbudget.h"
#include "serve/memorytrimmer.h"

#include "protocol/apiroutes.h"
#include "protocol/backendcontext.h"
#include "base/mallocpolicy.h"
#include "base/clock.h"
#include "console/consoleapi.h"
#include "console/consoleroutes.h"
#include "base/crypto.h"
#include "state/db.h"
#include "protocol/faults.h"
#include "base/files.h"
#include "base/metrics.h"
#include "objects/objectstore.h"
#include "protocol/pushhub.h"
#include "protocol/requestdata.h"
#include "protocol/requestlog.h"
#include "protocol/storageroutes.h"
#include "protocol/tickets.h"
#include "protocol/tokens.h"

#include "http/httpserver.h"
#include "http/memorybudget.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace zb {

namespace {

constexpr size_t kMaxApiBody = 64 * 1024;
// Bodies read whole on storage are complete's (a part streams to the store).
constexpr size_t kMaxStorageBody = 64 * 1024;

// The route of a request as metrics name it: a bounded set of names, never
// the client's own text.
std::string routeLabel(const std::string& listener, const http::Request& req)
{
    // On storage the path is the object's name, so the method and the query parameters tell the
    // routes apart.
    if (listener == "storage") {
        if (req.method == "PUT")
            return "part";
        // "uploads" is looked at first: a POST carrying both parameters counts as "initiate".
        if (req.method == "POST")
            return req.has_param("uploads") ? "initiate" : req.has_param("uploadid") ? "complete" : "other";
        if (req.method == "GET" || req.method == "HEAD") {
            if (req.has_param("getlastpart"))
                return "lastpart";
            if (req.has_param("fileinformation"))
                return "fileinfo";
            return "download";
        }
        return "other";
    }
    if (listener == "api") {
        // Only an exact match counts, and the label returned is the literal from this list.
        for (const char* path : {"/1.0/check/isReportNew", "/1.0/check/getToken", "/1.0/report/report",
                                 "/1.0/report/fail", "/1.0/push/poll", "/healthz", "/readyz"}) {
            if (req.path == path)
                return path;
        }
        return "other";
    }
    // Other listeners have two labels: "/api/..." is "api", and everything else is "page".
    return req.path.rfind("/api/", 0) == 0 ? "api" : "page";
}

// Turns a bind address into one a client can connect to. A wildcard address is no destination, so
// it becomes loopback; an IPv6 address gets brackets so that a port can follow, as in "::1" to
// "[::1]" and then "[::1]:8080".
std::string hostForClients(const std::string& bind)
{
    if (bind == "0.0.0.0" || bind.empty())
        return "127.0.0.1";
    if (bind == "::")
        return "[::1]";
    if (bind.find(':') != std::string::npos)
        return "[" + bind + "]";
    return bind;
}

} // namespace

BackendServer::BackendServer() = default;

BackendServer::~BackendServer()
{
    stop();
}

std::string BackendServer::endpointsFileIn(const std::string& dataDir)
{
    return joinPath(dataDir, "endpoints.json");
}

// The certificate option alone decides; readTlsFiles refuses to start with a certificate whose key
// cannot be read.
std::string BackendServer::scheme() const
{
    return m_options.tlsCertFile.empty() ? "http" : "https";
}

// A configured public address replaces the derived one whole, scheme and port included.
std::string BackendServer::apiUrl() const
{
    if (!m_options.publicApi.empty())
        return m_options.publicApi;
    return scheme() + "://" + m_displayHost + ":" + std::to_string(m_apiPort);
}

std::string BackendServer::consoleUrl() const
{
    if (!m_console)
        return std::string();
    // The console speaks what the log API speaks (https with a certificate).
    return scheme() + "://" + hostForClients(m_options.consoleBind) + ":" + std::to_string(m_consolePort);
}

size_t BackendServer::deadlineClosures() const
{
    return (m_api ? m_api->deadlineClosures() : 0) + (m_storage ? m_storage->deadlineClosures() : 0);
}

// Unlike apiUrl this carries no scheme; the endpoints file gives it separately as storageScheme.
std::string BackendServer::storageHost() const
{
    if (!m_options.publicStorage.empty())
        return m_options.publicStorage;
    return m_displayHost + ":" + std::to_string(m_storagePort);
}

// The reference points into m_ctx, which openState creates and stop destroys, so it is for use
// only while the server runs. The same goes for db() and hub() with their own members.
const std::string& BackendServer::secretKey() const
{
    return m_ctx->secretKey;
}

BackendDb& BackendServer::db()
{
    return *m_db;
}

PushHub& BackendServer::hub()
{
    return *m_hub;
}

// Returns false with the reason in *error. From the TLS step on, a failure goes through stop,
// which leaves the object ready for another start.
bool BackendServer::start(const ServeOptions& options, std::string* error)
{
    if (m_running) {
        *error = "already running";
        return false;
    }
    m_options = options;
    if (m_options.dataDir.empty()) {
        *error = "no data folder given";
        return false;
    }
    // Made absolute once, so a later change of the working directory does not move the data
    // folder.
    m_options.dataDir = absolutePath(m_options.dataDir);
    m_displayHost = hostForClients(m_options.bind);
    while (m_options.publicApi.size() > 1 && m_options.publicApi.back() == '/')
        m_options.publicApi.pop_back();
    // The order matters: each step runs only if the one before succeeded, and the listeners need
    // the context that openState builds.
    if (!readTlsFiles(error) || !openState(error) || !startListeners(error)) {
        stop();
        return false;
    }
    m_running = true;
    // An earlier stop leaves this true, and the housekeeping thread would end at once if it were
    // not cleared before the thread starts.
    m_stopping = false;
    m_hub->start();
    // A thousand polls and requests fewer than at the last peak: their
    // buffers' pages go back to the system.
    m_trimmer = std::make_unique<MemoryTrimmer>(
        [this] { return m_hub->waiting() + m_api->exchangesInProgress() + m_storage->exchangesInProgress(); }, 1000);
    m_houseKeeper = std::thread(&BackendServer::houseKeeping, this);
    // Written last, so a fresh endpoints file means the listeners are already serving.
    if (!writeEndpointsFile(error)) {
        stop();
        return false;
    }
    m_log->note("serving api=" + apiUrl() + " storage=" + storageHost());
    return true;
}

bool BackendServer::openState(std::string* error)
{
    const std::string& dir = m_options.dataDir;
    if (!makeFolders(dir, 0700)) {
        *error = "cannot create the data folder " + dir;
        return false;
    }
    const std::string lockPath = joinPath(dir, "server.lock");
    // The lock belongs to the open descriptor and not to the file's existence, so a server.lock
    // left by a dead process does not block a new one. O_CLOEXEC keeps an executed program from
    // inheriting the descriptor and holding the lock on.
    m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes a second server fail at once instead of waiting for the first to end.
    if (m_lockFd < 0 || ::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        // The running server's files stay as they are.
        *error = "another zentu-backend is serving " + dir;
        return false;
    }
    // Ours now: what a server that ended without stopping left behind.
    ::unlink(endpointsFileIn(dir).c_str());
    std::string key;
    m_secretFile = absolutePath(m_options.secretFile.empty() ? joinPath(dir, "login-secret") : m_options.secretFile);
    // Only the default secret in the data folder is created when absent. A file named in the
    // options must exist, so a mistyped path is an error and not a new key.
    const bool haveKey = m_options.secretFile.empty() ? ensureSecretFile(m_secretFile, &key, error)
                                                      : loadSecretFile(m_secretFile, &key, error);
    if (!haveKey)
        return false;

    m_db = std::make_unique<BackendDb>();
    m_log = std::make_unique<RequestLog>();
    // The server makes the objects key on its first run; commands only read it.
    ObjectStoreOptions objects = m_options.objects;
    objects.createKey = true;
    // Opened in this order, stopping at the first failure; whatever was opened by then is released
    // by stop.
    if (!m_db->open(dir, m_options.dbLocation, SchemaUse::Migrate, error) ||
        !(m_store = ObjectStore::open(objects, dir, error)) || !m_log->open(m_options.logTarget.empty() ? joinPath(dir, "server.log") : m_options.logTarget, error))
        return false;
    m_tokens = std::make_unique<TokenService>(*m_db, m_options.tokenTtlSeconds, m_options.tokensPerUserPerMinute);
    // Waiting polls never take the descriptors ordinary requests need.
    const DescriptorBudget budget(DescriptorBudget::processLimit(), m_options.maxWaitingPolls);
    if (budget.pollsCut())
        m_log->note("--max-polls " + std::to_string(m_options.maxWaitingPolls) + " is more than the open-file limit holds: " +
                        budget.describe(),
                    RequestLog::Level::Warning);
    m_apiConnections = budget.apiConnections();
    m_storageConnections = budget.storageConnections();
    m_consoleConnections = budget.consoleConnections();
    m_hub = std::make_unique<PushHub>(*m_db, budget.polls(), m_options.maxPollsPerUser,
                                      m_options.maxAppsPerUser);
    m_faults = std::make_unique<FaultInjector>(*m_db, *m_hub);
    // Built after everything it is made from. Its zone stays empty until startListeners knows the
    // storage port.
    m_ctx.reset(new BackendContext{*m_db, *m_store, *m_tokens, *m_hub, *m_faults, *m_log, key, std::string(), {}, {}});
    m_ctx->ticketMaxLifetime = m_options.ticketMaxLifetimeSeconds;
    m_ctx->pollLimitText = budget.describe();

    // What an interrupted run left behind never looks like stored data.
    m_store->removeLeftovers([this](const std::string& id) {
        // True only for an upload that the database knows and that is not complete; an unknown id
        // and a finished upload both give false.
        UploadRecord upload;
        return m_db->findUpload(id, &upload) && upload.state != "complete";
    });
    // One round before any listener serves. m_consoleApi does not exist yet, so retention waits
    // for the housekeeping thread.
    cleanUp();
    return true;
}

// The common settings of all listeners; the console and metrics listeners take this result and
// then replace the bind address and, for metrics, the thread counts and TLS texts.
http::ListenerOptions BackendServer::listenerOptions(const char* name, int port, size_t maxBody) const
{
    http::ListenerOptions options;
    options.name = name;
    options.bind = m_options.bind;
    options.port = port;
    options.workerThreads = std::max(4, m_options.threadsPerListener);
    options.maxBodyBytes = maxBody;
    options.maxConnectionsPerAddress = m_options.maxConnectionsPerAddress;
    options.idleTimeoutSeconds = m_options.readTimeoutSeconds;
    options.deadlines.headerSeconds = m_options.headerTimeoutSeconds;
    options.deadlines.minBodyBytesPerSecond = m_options.minBodyRate;
    options.deadlines.bodyWindowSeconds = m_options.bodyRateWindowSeconds;
    options.deadlines.chunkedBodySeconds = m_options.chunkedBodySeconds;
    options.tlsCertPem = m_tlsCertPem;
    options.tlsKeyPem = m_tlsKeyPem;
    // Parts arrive in bigger reads (each goes on to the store at once); the
    // API's requests are small.
    const bool storage = std::string(name) == "storage";
    // A kept-alive connection holds its whole buffer between requests (the
    // library clears all of it at each reset), so a waiting poll costs what
    // this is: 16 KiB still fits the longest query the log API takes (4096
    // bytes of data, every byte percent-encoded).
    options.connectionMemoryBytes = storage ? 64 * 1024 : 16 * 1024;
    const std::string listener = name;
    // Any other name, metrics included, gets the console's share.
    const size_t connections = listener == "api" ? m_apiConnections : storage ? m_storageConnections : m_consoleConnections;
    // A share of 0 leaves the listener's default limit in place. The cap of 2^30 keeps the value
    // within unsigned.
    if (connections > 0)
        options.maxConnections = static_cast<unsigned>(std::min<size_t>(connections, 1u << 30));
    // The log API's event loops each hold a share of the waiting polls, and
    // a wave of answers and re-polls passes through them: an ordinary request
    // waits behind what its loop has to do first, so more, smaller shares.
    options.ioThreads = storage ? 2 : listener == "api" ? 8 : 4;
    return options;
}

bool BackendServer::readTlsFiles(std::string* error)
{
    // Without a certificate the listeners speak plain HTTP, and the key and CA options are not
    // looked at.
    if (m_options.tlsCertFile.empty())
        return true;
    if (!readWholeFile(m_options.tlsCertFile, &m_tlsCertPem, 1 << 20) || m_tlsCertPem.empty()) {
        *error = "cannot read the TLS certificate " + m_options.tlsCertFile;
        return false;
    }
    if (!readWholeFile(m_options.tlsKeyFile, &m_tlsKeyPem, 1 << 20) || m_tlsKeyPem.empty()) {
        *error = "cannot read the TLS key " + m_options.tlsKeyFile;
        return false;
    }
    // The CA file is not loaded here. Its path goes into the endpoints file, so it is made
    // absolute and checked to exist.
    if (!m_options.tlsCaFile.empty()) {
        m_options.tlsCaFile = absolutePath(m_options.tlsCaFile);
        if (!fileExists(m_options.tlsCaFile)) {
            *error = "no TLS CA file " + m_options.tlsCaFile;
            return false;
        }
    }
    return true;
}

void BackendServer::configure(http::Server& server, const char* listener)
{
    // The logger keeps this raw pointer and the `listener` pointer beyond this call. stop destroys
    // the listeners before m_log, and the callers pass string literals, so both stay valid.
    RequestLog* log = m_log.get();
    server.set_logger([log, listener](const http::Request& req, const http::Response& res) {
        log->request(listener, req, res);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - req.startedAt;
        Metrics::instance().observeRequest(listener, routeLabel(listener, req), res.status, took.count());
    });
    server.set_note_logger([log](const std::string& text) { log->note(text); });
}

bool BackendServer::startListeners(std::string* error)
{
    http::MemoryBudget::process().setLimit(m_options.maxBodyMemory);
    returnLargeBuffersToTheSystem();
    m_api = std::make_unique<http::Server>();
    m_storage = std::make_unique<http::Server>();
    configure(*m_api, "api");
    configure(*m_storage, "storage");
    installApiRoutes(*m_api, *m_ctx);
    installStorageRoutes(*m_storage, *m_ctx);
    // Both listeners are bound before either serves. The ports are read back afterwards because a
    // requested port of 0 lets the system choose one.
    if (!m_api->bind(listenerOptions("api", m_options.apiPort, kMaxApiBody), error) ||
        !m_storage->bind(listenerOptions("storage", m_options.storagePort, kMaxStorageBody), error))
        return false;
    m_apiPort = m_api->port();
    m_storagePort = m_storage->port();
    // Handlers read the zone: it is known before either listener serves.
    m_ctx->zone = storageHost();
    // Stops at the first failure, possibly with some listeners already serving; start then calls
    // stop to end them.
    return m_api->start(error) && m_storage->start(error) && startConsole(error) && startMetrics(error);
}

// Prometheus scrapes GET /metrics here, apart from what clients reach.
bool BackendServer::startMetrics(std::string* error)
{
    // A negative port switches the listener off; 0 still starts it.
    if (m_options.metricsPort < 0)
        return true;
    m_metrics = std::make_unique<http::Server>();
    m_metrics->set_note_logger([log = m_log.get()](const std::string& text) { log->note(text); });
    m_metrics->Get("/metrics", [this](const http::Request&, http::Response& res) {
        res.status = 200;
        res.set_content(metricsText(), "text/plain; version=0.0.4; charset=utf-8");
    });
    // Starts from the common settings and narrows them: its own bind address, few threads, and no
    // certificate, so metrics are plain HTTP even when the other listeners use TLS.
    http::ListenerOptions options = listenerOptions("metrics", m_options.metricsPort, kMaxApiBody);
    options.bind = m_options.metricsBind;
    options.workerThreads = 2;
    options.ioThreads = 1;
    options.tlsCertPem.clear();
    options.tlsKeyPem.clear();
    if (!m_metrics->bind(options, error))
        return false;
    m_metricsPort = m_metrics->port();
    return m_metrics->start(error);
}

// Runs on the metrics listener's threads. stop halts that listener before it frees m_hub and
// m_api, which are read here.
std::string BackendServer::metricsText()
{
    std::vector<Metrics::Reading> readings;
    if (m_hub)
        readings.push_back({"zentu_backend_waiting_polls", "Long polls waiting for a push now.",
                            static_cast<double>(m_hub->waiting())});
    readings.push_back({"zentu_backend_draining", "1 while the process drains before it stops.",
                        m_api && m_api->isDraining() ? 1.0 : 0.0});
    return Metrics::instance().text(readings);
}

bool BackendServer::reopenLog(std::string* error)
{
    // Without an open log, before start or after stop, there is nothing to reopen and that counts
    // as success.
    if (!m_log)
        return true;
    if (!m_log->reopen(error))
        return false;
    m_log->note("reopened the log");
    return true;
}

void BackendServer::flushLog()
{
    if (m_log)
        m_log->flush();
}

// Returns true when no request was left unanswered. Whether or not the bound was reached, the
// server is stopped afterwards.
bool BackendServer::drain(std::chrono::milliseconds bound)
{
    if (!m_running)
        return true;
    m_log->note("draining: no new connections, waiting polls answered, " +
                std::to_string(bound.count() / 1000) + " s for requests under way");
    // The metrics listener is left out, so a scrape can still read the draining gauge as 1 during
    // the wait.
    for (http::Server* server : {m_api.get(), m_storage.get(), m_console.get()}) {
        if (server)
            server->beginDrain();
    }
    // Every waiting poll is answered now, and later polls at once.
    m_hub->shutdown();
    const auto busy = [this] {
        size_t n = 0;
        for (http::Server* server : {m_api.get(), m_storage.get(), m_console.get()})
            n += server ? server->exchangesInProgress() : 0;
        return n;
    };
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    while (busy() > 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Counted afresh, since the last requests may have ended after the loop's final look.
    const size_t left = busy();
    if (left > 0)
        m_log->note("drained with " + std::to_string(left) + " requests unanswered after " +
                        std::to_string(bound.count() / 1000) + " s",
                    RequestLog::Level::Warning);
    stop();
    return left == 0;
}

// The operator's listener, apart from what clients reach, with its own
// admin token (64 hex characters in a 0600 file, made on first run).
bool BackendServer::startConsole(std::string* error)
{
    if (m_options.consolePort < 0)
        return true;
    const std::string tokenFile =
        m_options.adminTokenFile.empty() ? joinPath(m_options.dataDir, "admin-token") : m_options.adminTokenFile;
    std::string key;
    // The same rule as for the login secret: the default file is made when absent, a named one
    // must exist.
    const bool haveToken = m_options.adminTokenFile.empty() ? ensureSecretFile(tokenFile, &key, error)
                                                            : loadSecretFile(tokenFile, &key, error);
    if (!haveToken)
        return false;
    // The file's hex text was decoded to bytes by the loader; the admin token is those bytes as
    // hex again.
    m_adminToken = toHex(key);
    m_consoleApi = std::make_unique<ConsoleApi>(*m_ctx, m_adminToken);
    m_console = std::make_unique<http::Server>();
    configure(*m_console, "console");
    installConsoleRoutes(*m_console, *m_consoleApi);
    http::ListenerOptions consoleOptions = listenerOptions("console", m_options.consolePort, kMaxApiBody);
    // The admin API is the operator's: on loopback unless told otherwise,
    // whatever address the clients' listeners bind to.
    consoleOptions.bind = m_options.consoleBind;
    if (!m_console->bind(consoleOptions, error))
        return false;
    m_consolePort = m_console->port();
    return m_console->start(error);
}

bool BackendServer::writeEndpointsFile(std::string* error)
{
    Json doc;
    doc["api"] = apiUrl();
    doc["storage"] = storageHost();
    doc["apiPort"] = m_apiPort;
    doc["storagePort"] = m_storagePort;
    doc["secretFile"] = m_secretFile;
    if (m_console)
        doc["console"] = consoleUrl();
    if (m_metrics)
        doc["metricsPort"] = m_metricsPort;
    doc["storageScheme"] = scheme();
    if (!m_options.tlsCaFile.empty())
        doc["caFile"] = m_options.tlsCaFile;
    doc["pid"] = static_cast<int64_t>(::getpid());
    // Replaced atomically, so a reader sees the old file or the new one and no half-written text.
    // It is readable by all users because it holds the secret file's path, not the secret.
    if (!writeFileAtomically(endpointsFileIn(m_options.dataDir), jsonText(doc) + "\n", 0644)) {
        *error = "cannot write " + endpointsFileIn(m_options.dataDir);
        return false;
    }
    return true;
}

// Can be called repeatedly and from any stage of a failed start, because each member is checked
// before use. The first half ends threads and listeners, the second frees what they used.
void BackendServer::stop()
{
    {
        // Setting the flag under the lock keeps the housekeeping thread from missing the wake-up
        // between testing the flag and going to sleep.
        std::lock_guard<std::mutex> guard(m_stopLock);
        m_stopping = true;
    }
    m_stopWake.notify_all();
    // The trimmer's callback reads the hub and both client listeners, so it goes before them.
    m_trimmer.reset();
    // Shut down before the listeners stop, so that waiting polls end instead of holding their
    // requests open.
    if (m_hub)
        m_hub->shutdown();
    if (m_api)
        m_api->stop();
    if (m_storage)
        m_storage->stop();
    if (m_console)
        m_console->stop();
    if (m_metrics)
        m_metrics->stop();
    if (m_houseKeeper.joinable())
        m_houseKeeper.join();
    if (m_running && m_log)
        m_log->note("stopped");
    // Only a server that got as far as running removes the file. One that failed to get the
    // folder's lock must not delete the endpoints of the server holding it.
    if (m_running)
        ::unlink(endpointsFileIn(m_options.dataDir).c_str());
    m_running = false;
    // Freed from users to used: listeners first, then the console API and the context, then the
    // parts the context was built from, with the store and database last.
    m_api.reset();
    m_storage.reset();
    m_console.reset();
    m_metrics.reset();
    m_consoleApi.reset();
    m_ctx.reset();
    m_faults.reset();
    m_hub.reset();
    m_tokens.reset();
    m_log.reset();
    m_store.reset();
    m_db.reset();
    // Released last, so another server cannot take the data folder while this one still has its
    // database open.
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

// One round of removal: first what retention covers, then idle uploads, then expired tokens. Runs
// once at start and then from houseKeeping.
void BackendServer::cleanUp()
{
    if (!m_db || !m_store || !m_ctx)
        return;
    // Retention takes the complete lock itself.
    if (m_consoleApi) {
        m_consoleApi->applyRetention();
        m_consoleApi->expireCollections();
    }
    const int64_t now = nowSeconds();
    // Held for the whole sweep, so code that completes an upload under the same lock cannot meet
    // one being dropped.
    std::lock_guard<std::mutex> guard(m_ctx->completeLock);
    // With a lifetime of 3600 s and now at 10000, this asks for uploads idle since 6400.
    for (const std::string& id : m_db->uploadsIdleSince(now - m_options.uploadTtlSeconds)) {
        UploadRecord upload;
        if (!m_db->findUpload(id, &upload))
            continue;
        // Stored data goes before the record. If the process ends in between, the record remains
        // and a later round finds the upload again.
        m_store->dropUpload(upload, false);
        m_db->removeUpload(id);
        if (m_log)
            m_log->note("removed the stale upload " + id);
    }
    // An expired token is worth nothing: gone at the next round.
    m_db->removeTokensExpiredBefore(now + 1);
}

void BackendServer::houseKeeping()
{
    // A quarter of the upload lifetime, held between 1 and 60 s: 100 s gives 25, 3600 s gives 60,
    // and 2 s would give 0 but becomes 1.
    const int64_t interval = std::clamp<int64_t>(m_options.uploadTtlSeconds / 4, 1, 60);
    std::unique_lock<std::mutex> lock(m_stopLock);
    while (!m_stopping) {
        m_stopWake.wait_for(lock, std::chrono::seconds(interval), [this] { return m_stopping; });
        if (m_stopping)
            break;
        // cleanUp runs without m_stopLock, so stop can set its flag meanwhile; its join still
        // waits for the round to finish.
        lock.unlock();
        cleanUp();
        lock.lock();
    }
}

} // namespace zb
