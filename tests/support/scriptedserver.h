#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;
    // Raw text after '?', undecoded; "" when there is none.
    std::string query;
    // path + ("?" + query) exactly as received.
    std::string target;
    // In the order they arrived, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Request line and header lines exactly as received, each ended by CRLF.
    std::string rawHead;
    // Requests with the same number came over one TCP connection.
    int connectionId = 0;
    // The body came with "Transfer-Encoding: chunked".
    bool chunked = false;

    // Case-insensitive; "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // Wait before answering.
    int delayMs = 0;
    // Close the connection without answering (after delayMs).
    bool dropConnection = false;
    // Kept back until the test calls releaseHeld() (or the server stops).
    bool held = false;
    // Send the body with "Transfer-Encoding: chunked" in pieces of chunkSize
    // bytes, chunkDelayMs apart, instead of with a Content-Length.
    bool chunkedBody = false;
    size_t chunkSize = 64 * 1024;
    int chunkDelayMs = 0;
    // Further answer headers, in order.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct Route {
    std::string method;
    // Exact, or a prefix when it ends with '*'.
    std::string path;
    // Part of the raw query text; "" matches any.
    std::string queryContains;
};

// An HTTP/1.1 server on 127.0.0.1 (free port) for tests: it records every
// request and answers from a script. Written on plain sockets rather than a
// library server so that it can keep what a library would normalise away: the
// header order, the raw target, chunked framing and the connection a request
// came over.
class ScriptedServer {
public:
    // Starts listening.
    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const;
    // "127.0.0.1:<port>"
    std::string host() const;
    // "http://127.0.0.1:<port>"
    QString baseUrl() const;

    // Answers for a route, consumed in order; the last one repeats. Routes are
    // tried in the order they were added; unmatched requests get 404.
    void script(const Route& route, std::vector<ScriptedAnswer> answers);
    // The same, tried before every route added so far (to answer a route
    // that a fixture scripted already in another way).
    void scriptFirst(const Route& route, std::vector<ScriptedAnswer> answers);

    // Answers marked `held` that are waiting now.
    size_t heldCount() const;
    // Sends every held answer (and every later one at once).
    void releaseHeld();

    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    // Spins the Qt event loop while waiting.
    bool waitForRequests(size_t count, int timeoutMs = 10000);
    // Forgets recorded requests (not scripts).
    void clear();

    // TCP connections accepted so far.
    size_t connectionCount() const;

private:
    struct ScriptEntry {
        Route route;
        std::vector<ScriptedAnswer> answers;
        size_t next = 0;
    };
    struct Connection;

    void acceptLoop();
    void serveConnection(int fd, int connectionId);
    ScriptedAnswer answerFor(const RecordedRequest& request);
    void record(const RecordedRequest& request);
    // Sleeps up to `ms`; returns false when the server is stopping.
    bool pause(int ms);
    bool sendAnswer(int fd, const ScriptedAnswer& answer, bool headRequest, bool closeAfter);
    void forgetConnection(int fd);

    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    std::condition_variable m_stopCondition;
    std::vector<ScriptEntry> m_scripts;
    std::vector<RecordedRequest> m_requests;
    std::vector<std::thread> m_connectionThreads;
    std::vector<int> m_openFds;
    size_t m_connectionCount = 0;
    size_t m_heldCount = 0;
    bool m_released = false;
};
