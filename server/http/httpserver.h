#pragma once

#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "http/librarynotes.h"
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

class DeadlineSweeper;
class DeferredAnswer;
class Exchange;
class HangupWatch;
class WorkerPool;
struct ConnectionSlot;

using Handler = std::function<void(const Request&, Response&)>;

// What a streamed body's receiver says of each piece.
enum class Intake {
    More,   // taken; go on
    Wait,   // took *taken bytes and has no room for more now: the connection
            // waits (costing nothing) until the intake calls resume
    Enough, // wants no more: the rest is read and thrown away
    Drop,   // close the connection now
};

// How a streaming route takes a body it has admitted: each piece as it
// arrives, on the event loop (never held whole), then the end on a worker.
struct BodyIntake {
    // *taken is `length` unless the answer is Wait.
    std::function<Intake(const char* data, size_t length, size_t* taken)> receive;
    // Set by the listener before the first piece: wakes a waiting connection
    // (from any thread, once per Wait).
    std::function<void()> resume;
    // `whole` is false when the connection ended (or was ended) before the
    // body; the answer is then only logged.
    std::function<void(bool whole, Response& res)> end;
};

// Runs on a worker once the headers are in, before any body byte is read:
// an answer (the request is refused) or the intake for its body.
using StreamHandler = std::function<std::shared_ptr<BodyIntake>(const Request& req, Response& res)>;

// Looks at a request's headers before its body is read: false refuses it
// with the answer filled in, and the body is never read.
using Admission = std::function<bool(const Request& req, Response& res)>;
using Logger = std::function<void(const Request&, const Response&)>;
using NoteLogger = std::function<void(const std::string&)>;

// Which workers run a route's handler.
enum class Lane { Normal, Poll };

struct Route {
    std::string method;
    std::string pattern; // exact path, or a prefix when it ends in '*'
    Handler handler;
    StreamHandler streamHandler;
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
    // The body streams to the handler's intake.
    void Put(const std::string& pattern, StreamHandler handler);
    // Checks every request that comes with a body at its headers: on a
    // worker (`onWorker`, for checks that ask the database) or on the event
    // loop (cheap ones).
    void set_admission(Admission admission, bool onWorker);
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
    // Accepts no more connections (the port is closed); requests on open
    // ones are still served, each answer closing its connection.
    void beginDrain();
    bool isDraining() const { return m_draining; }
    // Requests begun and not answered yet (deferred ones included).
    size_t exchangesInProgress() const;
    // Exchanges whose answer was deferred and not given yet.
    size_t deferredCount();
    // Connections ended for a deadline so far.
    size_t deadlineClosures() const;
    // The priority string of every https listener: TLS 1.2 and 1.3, ECDHE
    // key exchange, AEAD suites.
    static const char* tlsPriorities();

    // For DeferredAnswer: sends the answer of a deferred exchange once.
    bool answerDeferred(const std::shared_ptr<Exchange>& exchange, const std::function<void(Response&)>& fill);

private:
    struct Callbacks;
    friend struct Callbacks;

    const Route* findRoute(const std::string& method, const std::string& path) const;
    void beginExchange(Exchange& exchange, const char* method, const char* version);
    bool onHeaders(const std::shared_ptr<Exchange>& exchange, ConnectionSlot& slot, const char* method,
                   const char* version);
    void admit(const std::shared_ptr<Exchange>& exchange);
    bool takeBody(const std::shared_ptr<Exchange>& exchange, ConnectionSlot& slot, const char* data, size_t* size);
    bool keepBody(Exchange& exchange, const char* data, size_t* size);
    bool dispatch(const std::shared_ptr<Exchange>& exchange, ConnectionSlot& slot);
    void endUnfinished(const std::shared_ptr<Exchange>& exchange);
    void runHandler(const std::shared_ptr<Exchange>& exchange);
    void finishResponse(const Request& req, Response& res);
    int queueAnswer(Exchange& exchange);
    std::shared_ptr<DeferredAnswer> deferExchange(const std::shared_ptr<Exchange>& exchange);
    void answerAllDeferred();
    void note(const std::string& text);

    ListenerOptions m_options;
    std::vector<Route> m_routes;
    Handler m_errorHandler;
    Admission m_admission;
    bool m_admissionOnWorker = false;
    Logger m_logger;
    NoteLogger m_noteLogger;
    std::unique_ptr<WorkerPool> m_workers;
    std::unique_ptr<WorkerPool> m_pollWorkers; // made when a route asks for them
    std::unique_ptr<DeadlineSweeper> m_sweeper;
    std::unique_ptr<HangupWatch> m_hangups;
    MHD_Daemon* m_daemon = nullptr;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_draining{false};
    std::atomic<size_t> m_inProgress{0};
    std::mutex m_deferredLock;
    std::unordered_map<Exchange*, std::weak_ptr<Exchange>> m_deferred;
    // Last: the members the event loops touch on every request keep the
    // places they had without it.
    LibraryNotes m_libraryNotes;
};

} // namespace zb::http
