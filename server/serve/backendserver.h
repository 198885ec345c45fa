#pragma once

#include "objects/objectstore.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zb::http {
class Server;
struct ListenerOptions;
}

namespace zb {

class BackendDb;
class ConsoleApi;
class FaultInjector;
class MemoryTrimmer;
class ObjectStore;
class PushHub;
class RequestLog;
class TokenService;
struct BackendContext;

struct ServeOptions {
    std::string dataDir;
    std::string bind = "127.0.0.1";
    int apiPort = 18080;     // 0: any free port
    int storagePort = 18081; // 0: any free port
    int64_t tokenTtlSeconds = 3600;
    int64_t ticketMaxLifetimeSeconds = 600; // longer-lived login tickets are refused
    int64_t uploadTtlSeconds = 7 * 24 * 3600;
    std::string secretFile; // empty: DIR/login-secret, made on first run
    std::string logTarget;  // empty: DIR/server.log; "-": standard error
    int threadsPerListener = 16;
    unsigned maxConnectionsPerAddress = 256; // per listener
    size_t maxWaitingPolls = 0;              // more: 503 with Retry-After; 0: what the open-file limit holds
    unsigned readTimeoutSeconds = 10;
    unsigned headerTimeoutSeconds = 10;      // a request's headers complete within this
    size_t minBodyRate = 8 * 1024;           // bytes per second a body keeps to...
    unsigned bodyRateWindowSeconds = 10;     // ...over any window of this many seconds
    unsigned chunkedBodySeconds = 60;        // a body without a length ends within this
    size_t maxBodyMemory = 64 * 1024 * 1024; // request bytes held in memory at once, all listeners
    size_t maxPollsPerUser = 8;              // waiting polls of one user
    size_t maxAppsPerUser = 16;              // application ids one user's polls are noted under
    int tokensPerUserPerMinute = 30;         // upload tokens one user gets in a minute
    std::string tlsCertFile; // both set: https on every listener
    std::string tlsKeyFile;
    std::string tlsCaFile;     // told to clients in endpoints.json
    std::string publicApi;     // base URL told to clients; empty: the bound address
    std::string publicStorage; // host:port told to clients; empty: the bound address
    std::string dbLocation;      // empty: SQLite in DIR; "postgresql://...": shared database
    ObjectStoreOptions objects;  // default: DIR/objects; s3://BUCKET: shared store
    int consolePort = -1;        // admin API and web console; -1: none, 0: any free port
    std::string consoleBind = "127.0.0.1"; // the console's address, whatever --bind is
    std::string adminTokenFile;  // empty: DIR/admin-token, made on first run
    int metricsPort = -1;               // Prometheus metrics; -1: none, 0: any free port
    std::string metricsBind = "127.0.0.1";
    int drainSeconds = 30;              // SIGTERM: how long requests under way may take
};

// The whole back end in one object: the log API and push listener, the
// storage listener, the database, the stored files and the house-keeping
// thread. Tests run it in-process; `zentu-backend serve` runs one.
class BackendServer {
public:
    BackendServer();
    ~BackendServer();
    BackendServer(const BackendServer&) = delete;
    BackendServer& operator=(const BackendServer&) = delete;

    // Opens the data folder, binds both listeners, starts serving and then
    // writes DIR/endpoints.json.
    bool start(const ServeOptions& options, std::string* error);
    // Stops both listeners (waking long polls) and waits for them.
    void stop();
    // Stops accepting connections, answers every waiting poll at once (with
    // no messages: its client polls again, elsewhere), gives the requests
    // under way (parts being sent) up to `bound` to end, then stops.
    // True when none was left unanswered.
    bool drain(std::chrono::milliseconds bound);
    // Opens the request log's file again (SIGHUP, after logrotate).
    bool reopenLog(std::string* error);
    // Returns once the log lines written so far are in the file.
    void flushLog();
    int metricsPort() const { return m_metricsPort; }
    // The Prometheus text of this process.
    std::string metricsText();
    bool isRunning() const { return m_running; }

    int apiPort() const { return m_apiPort; }
    int storagePort() const { return m_storagePort; }
    std::string scheme() const;     // "https" with a certificate, else "http"
    std::string apiUrl() const;     // "http://127.0.0.1:18080"
    int consolePort() const { return m_consolePort; }
    std::string consoleUrl() const; // empty without a console listener
    const std::string& adminToken() const { return m_adminToken; }
    std::string storageHost() const; // "127.0.0.1:18081"
    std::string secretFile() const { return m_secretFile; }
    const std::string& secretKey() const;
    BackendDb& db();
    PushHub& hub();

    // Connections the client listeners ended for a deadline (headers, body rate).
    size_t deadlineClosures() const;

    // One round of house-keeping: stale uploads and long-expired tokens.
    void cleanUp();

    static std::string endpointsFileIn(const std::string& dataDir);

private:
    bool readTlsFiles(std::string* error);
    bool openState(std::string* error);
    bool startListeners(std::string* error);
    http::ListenerOptions listenerOptions(const char* name, int port, size_t maxBody) const;
    void configure(http::Server& server, const char* listener);
    bool startConsole(std::string* error);
    bool startMetrics(std::string* error);
    bool writeEndpointsFile(std::string* error);
    void houseKeeping();

    ServeOptions m_options;
    std::string m_secretFile;
    std::string m_displayHost;
    std::string m_tlsCertPem;
    std::string m_tlsKeyPem;
    int m_lockFd = -1;
    int m_apiPort = 0;
    int m_storagePort = 0;
    bool m_running = false;

    std::unique_ptr<BackendDb> m_db;
    std::unique_ptr<ObjectStore> m_store;
    std::unique_ptr<TokenService> m_tokens;
    std::unique_ptr<PushHub> m_hub;
    std::unique_ptr<FaultInjector> m_faults;
    std::unique_ptr<RequestLog> m_log;
    std::unique_ptr<BackendContext> m_ctx;
    std::unique_ptr<http::Server> m_api;
    std::unique_ptr<http::Server> m_storage;
    std::unique_ptr<ConsoleApi> m_consoleApi;
    std::unique_ptr<http::Server> m_console;
    int m_consolePort = 0;
    std::unique_ptr<http::Server> m_metrics;
    std::unique_ptr<MemoryTrimmer> m_trimmer;
    int m_metricsPort = 0;
    size_t m_apiConnections = 0; // of the open-file limit's budget
    size_t m_storageConnections = 0;
    size_t m_consoleConnections = 0;
    std::string m_adminToken;
    std::thread m_houseKeeper;
    std::mutex m_stopLock;
    std::condition_variable m_stopWake;
    bool m_stopping = false;
};

} // namespace zb
