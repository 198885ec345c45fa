#pragma once

#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "http/listeneroptions.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>

struct MHD_Daemon;

namespace zb::http {

class DeferredAnswer;
class Exchange;
class WorkerPool;

using Handler = std::function<void(const Request&, Response&)>;
using ReaderHandler = std::function<void(const Request&, Response&, const ContentReader&)>;
using Logger = std::function<void(const Request&, const Response&)>;
using NoteLogger = std::function<void(const std::string&)>;

// Which workers run a route's handler.
enum class Lane { Normal, Poll };

struct Route {
    std::string method;
    std::string pattern; // exact path, or a prefix when it ends in '*'
    Handler handler;
    ReaderHandler readerHandler;
    Lane lane = Lane::Normal;

    bool matches(const std::string& method, const std::string& path) const;
};

// One listener: an event loop (libmicrohttpd, epoll, a few threads) reads
// requests and writes answers for any number of connections, and a bounded
// pool of workers runs the handlers while their connection is suspended.
class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void Get(const std::string& pattern, Handler handler, Lane lane = Lane::Normal);
    void Post(const std::string& pattern, Handler handler);
    // The body is handed over through the reader.
    void Put(const std::string& pattern, ReaderHandler handler);
    // Fills answers with a status of 400 or more and an empty body.
    void set_error_handler(Handler handler);
    void set_logger(Logger logger);
    void set_note_logger(NoteLogger logger);

    // Binds the port (the bound one is port() then), then serves; one line
    // in `error` on failure.
    bool bind(const ListenerOptions& options, std::string* error);
    bool start(std::string* error);
    bool listen(const ListenerOptions& options, std::string* error) { return bind(options, error) && start(error); }
    int port() const { return m_port; }
    bool isRunning() const { return m_daemon != nullptr; }
    const ListenerOptions& options() const { return m_options; }
    // Answers what is in the workers and what still waits (503), then
    // closes every connection.
    void stop();
    // Exchanges whose answer was deferred and not given yet.
    size_t deferredCount();

    // For DeferredAnswer: sends the answer of a deferred exchange once.
    bool answerDeferred(const std::shared_ptr<Exchange>& exchange, const std::function<void(Response&)>& fill);

private:
    struct Callbacks;
    friend struct Callbacks;

    const Route* findRoute(const std::string& method, const std::string& path) const;
    void beginExchange(Exchange& exchange, const char* method, const char* version);
    bool takeBody(Exchange& exchange, const char* data, size_t* size);
    bool dispatch(const std::shared_ptr<Exchange>& exchange);
    void runHandler(const std::shared_ptr<Exchange>& exchange);
    void finishResponse(const Request& req, Response& res);
    int queueAnswer(Exchange& exchange);
    std::shared_ptr<DeferredAnswer> deferExchange(const std::shared_ptr<Exchange>& exchange);
    void answerAllDeferred();
    void note(const std::string& text);

    ListenerOptions m_options;
    std::vector<Route> m_routes;
    Handler m_errorHandler;
    Logger m_logger;
    NoteLogger m_noteLogger;
    std::unique_ptr<WorkerPool> m_workers;
    std::unique_ptr<WorkerPool> m_pollWorkers; // made when a route asks for them
    MHD_Daemon* m_daemon = nullptr;
    int m_listenFd = -1;
    int m_port = 0;
    std::mutex m_deferredLock;
    std::unordered_map<Exchange*, std::weak_ptr<Exchange>> m_deferred;
};

} // namespace zb::http
