/*
 * Runs one HTTP listener on libmicrohttpd, whose event-loop threads read requests and send answers
 * while worker pools run the handlers. A request becomes an Exchange held by its connection's
 * slot, and the access callback moves it on by its stage: headers, admission, body, handler,
 * answer. Where a worker, memory or a deferred answer is awaited, the connection is suspended, and
 * resuming it makes the library call the access callback again. Calls go bind(), start(), perhaps
 * beginDrain(), then stop(). Routes and handlers are read without a lock, and exchanges point into
 * the route list, so they must be set before start().
 */
#include "http/httpserver.h"

#include "http/byterange.h"
#include "http/connectionslot.h"
#include "http/deadlinesweeper.h"
#include "http/deferredanswer.h"
#include "http/exchange.h"
#include "http/hangupwatch.h"
#include "http/listensocket.h"
#include "http/memorybudget.h"
#include "http/workerpool.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace zb::http {

namespace {

// TLS 1.2 and 1.3 only; key exchange by ECDHE alone (TLS 1.3 groups of
// elliptic curves, no finite-field ones); AEAD suites alone (no CBC, no
// SHA-1 MACs); the server's order of preference.
constexpr const char* kTlsPriorities =
    "NONE:+VERS-TLS1.3:+VERS-TLS1.2:+ECDHE-ECDSA:+ECDHE-RSA:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "+AEAD:+SIGN-ALL:-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:-SIGN-DSA-SHA1:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1:+COMP-NULL:+CTYPE-X509:%SERVER_PRECEDENCE";

// Gives the slot that onConnection() stored as the library's context for this connection, or null
// when there is none.
ConnectionSlot* slotOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionSlot*>(info->socket_context) : nullptr;
}

std::string addressText(const sockaddr* address, int* port)
{
    char text[INET6_ADDRSTRLEN] = "";
    // For a missing address or another family the port is left untouched, so callers hand in one
    // that is already 0.
    if (!address)
        return std::string();
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        *port = ntohs(v6->sin6_port);
    } else if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        *port = ntohs(v4->sin_port);
    }
    return text;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    // Added rather than assigned, so a repeated header keeps each of its values; a header sent
    // without a value arrives as null.
    static_cast<Headers*>(cls)->emplace(key ? key : "", value ? value : "");
    return MHD_YES;
}

bool isHopHeader(const std::string& key)
{
    // The library writes these itself and refuses them from the caller.
    return strcasecmp(key.c_str(), "Content-Length") == 0 || strcasecmp(key.c_str(), "Transfer-Encoding") == 0;
}

MHD_Response* bufferResponse(const std::string& body)
{
    // The library takes its own copy, so the answer no longer depends on the exchange's body. The
    // cast drops const for the C signature alone.
    return MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
}

constexpr size_t kProviderBlock = 64 * 1024;

// One range of a provided answer, read as the library sends it.
struct ProvidedRange {
    // A copy, so the range does not depend on the Response it came from. The library's response
    // owns this object and frees it through freeProvided().
    ContentProvider provider;
    int64_t first = 0;
    int64_t length = 0;
};

ssize_t readProvided(void* cls, uint64_t position, char* buffer, size_t max)
{
    auto* range = static_cast<ProvidedRange*>(cls);
    // The library counts positions from the start of the range, not of the object. For first 100,
    // length 50 and position 20, 30 bytes are left and the provider is asked at offset 120.
    const int64_t left = range->length - static_cast<int64_t>(position);
    if (left <= 0)
        return MHD_CONTENT_READER_END_OF_STREAM;
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(max)));
    const ssize_t got = range->provider(range->first + static_cast<int64_t>(position), buffer, want);
    // A short object (cut while sent) must not pass for a whole answer.
    return got > 0 ? got : MHD_CONTENT_READER_END_WITH_ERROR;
}

void freeProvided(void* cls)
{
    delete static_cast<ProvidedRange*>(cls);
}

MHD_Response* providedResponse(const ContentProvider& provider, int64_t first, int64_t length)
{
    auto* range = new ProvidedRange{provider, first, length};
    MHD_Response* answer = MHD_create_response_from_callback(static_cast<uint64_t>(length), kProviderBlock,
                                                              &readProvided, range, &freeProvided);
    // When no response was made, nothing will call freeProvided(), so the range is released here.
    if (!answer)
        delete range;
    return answer;
}

} // namespace

// The C callbacks of the library, each handing over to the server.
struct Server::Callbacks {
    // Runs when the request line is in, before the headers. The pointer returned becomes the
    // request's context, which onAccess() compares with the slot's current exchange. The
    // in-progress count goes up here and down in endExchange(), once for each exchange.
    static void* onUri(void* cls, const char* uri, MHD_Connection* connection)
    {
        auto* server = static_cast<Server*>(cls);
        ConnectionSlot* slot = slotOf(connection);
        if (!slot)
            return nullptr;
        endExchange(server, *slot);
        slot->current = std::make_shared<Exchange>(connection, uri ? uri : "");
        server->m_inProgress.fetch_add(1);
        return slot->current.get();
    }

    // The connection is done with its exchange (answered, or gone).
    static void endExchange(Server* server, ConnectionSlot& slot)
    {
        if (!slot.current)
            return;
        // A worker or a deferred answer may still share the exchange. Closing it first makes their
        // later finish() do nothing; the reset then gives up the slot's share alone.
        slot.current->close();
        slot.current.reset();
        server->m_inProgress.fetch_sub(1);
    }

    static MHD_Result onAccess(void* cls, MHD_Connection* connection, const char*, const char* method,
                               const char* version, const char* data, size_t* size, void** requestContext)
    {
        auto* server = static_cast<Server*>(cls);
        auto* exchange = static_cast<Exchange*>(*requestContext);
        ConnectionSlot* slot = slotOf(connection);
        if (!exchange || !slot || slot->current.get() != exchange)
            return MHD_NO;
        // Fresh covers the first call and the calls after a wait for admission or memory. In
        // Reading, a call without data means the body is complete. Ready is reached by a resumed
        // connection whose answer is filled in.
        switch (exchange->stage()) {
        case Exchange::Stage::Fresh:
            if (!server->onHeaders(slot->current, *slot, method ? method : "", version ? version : ""))
                return MHD_NO;
            // Data already here when the headers' turn ends goes on at once.
            if (*size == 0 || exchange->stage() != Exchange::Stage::Reading)
                return MHD_YES;
            return server->takeBody(slot->current, *slot, data, size) ? MHD_YES : MHD_NO;
        case Exchange::Stage::Reading:
            if (*size > 0)
                return server->takeBody(slot->current, *slot, data, size) ? MHD_YES : MHD_NO;
            return server->dispatch(slot->current, *slot) ? MHD_YES : MHD_NO;
        case Exchange::Stage::Ready:
            return server->queueAnswer(*exchange) ? MHD_YES : MHD_NO;
        default:
            return MHD_YES;
        }
    }

    static void onCompleted(void* cls, MHD_Connection* connection, void** requestContext,
                            MHD_RequestTerminationCode code)
    {
        auto* server = static_cast<Server*>(cls);
        ConnectionSlot* slot = slotOf(connection);
        if (slot && slot->current && slot->current.get() == *requestContext) {
            // An intake still in place while reading means that the body was cut short. Once the
            // handler stage has begun, runHandler() ends the intake instead.
            if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK && slot->current->intake &&
                slot->current->stage() == Exchange::Stage::Reading)
                server->endUnfinished(slot->current);
            endExchange(server, *slot);
        }
        if (slot) {
            // The slot outlives the request on a kept-alive connection. The counters are cleared
            // for the next request, whose header deadline runs from this moment.
            slot->bodyBytes.store(0);
            slot->chunked.store(false);
            slot->enter(ConnectionSlot::Phase::Headers, steadyMillis());
        }
        *requestContext = nullptr;
    }

    static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code)
    {
        auto* server = static_cast<Server*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* slot = new ConnectionSlot;
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            slot->fd = info ? info->connect_fd : -1;
            info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            int port = 0;
            slot->peer = addressText(info ? info->client_addr : nullptr, &port);
            slot->peer += ":" + std::to_string(port);
            // The slot is filled in before it is added, since the sweeper's thread may look at it
            // as soon as it is registered.
            slot->enter(ConnectionSlot::Phase::Headers, steadyMillis());
            *socketContext = slot;
            if (server->m_sweeper)
                server->m_sweeper->add(slot);
            return;
        }
        auto* slot = static_cast<ConnectionSlot*>(*socketContext);
        // The order matters: once remove() returns the sweeper is done with the slot, then the
        // exchange is closed, and then the slot can be deleted.
        if (slot && server->m_sweeper)
            server->m_sweeper->remove(slot);
        if (slot)
            endExchange(server, *slot);
        delete slot;
        *socketContext = nullptr;
    }

    static void onLibraryMessage(void* cls, const char* format, va_list args)
    {
        char text[512];
        // A longer message is cut to 511 characters and still terminated. Line ends are stripped
        // so that one message makes one note.
        std::vsnprintf(text, sizeof text, format, args);
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        auto* server = static_cast<Server*>(cls);
        std::string admitted;
        if (server->m_libraryNotes.admit(line, steadyMillis(), &admitted))
            server->note(admitted);
    }
};

bool Route::matches(const std::string& wantedMethod, const std::string& path) const
{
    if (method != wantedMethod)
        return false;
    if (!pattern.empty() && pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return path == pattern;
}

Server::Server() = default;

Server::~Server()
{
    stop();
}

void Server::Get(const std::string& pattern, Handler handler, Lane lane)
{
    m_routes.push_back(Route{"GET", pattern, std::move(handler), nullptr, lane});
}

void Server::Post(const std::string& pattern, Handler handler)
{
    m_routes.push_back(Route{"POST", pattern, std::move(handler), nullptr});
}

void Server::Put(const std::string& pattern, StreamHandler handler)
{
    // A set stream handler is what marks a route as streaming: it runs on a worker when the
    // headers are in and returns the intake that receives the body, so request.body stays empty.
    m_routes.push_back(Route{"PUT", pattern, nullptr, std::move(handler)});
}

void Server::set_admission(Admission admission, bool onWorker)
{
    m_admission = std::move(admission);
    // With onWorker false the check runs on the event-loop thread and holds up that thread's other
    // connections while it lasts.
    m_admissionOnWorker = onWorker;
}

const char* Server::tlsPriorities()
{
    return kTlsPriorities;
}

size_t Server::deadlineClosures() const
{
    // The count lives in the sweeper, so it reads 0 before start() and again after stop().
    return m_sweeper ? m_sweeper->closedCount() : 0;
}

void Server::set_error_handler(Handler handler)
{
    m_errorHandler = std::move(handler);
}

void Server::set_logger(Logger logger)
{
    m_logger = std::move(logger);
}

void Server::set_note_logger(NoteLogger logger)
{
    m_noteLogger = std::move(logger);
}

void Server::note(const std::string& text)
{
    if (m_noteLogger)
        m_noteLogger(m_options.name + ": " + text);
}

bool Server::bind(const ListenerOptions& options, std::string* error)
{
    if (m_daemon || m_listenFd >= 0) {
        *error = "already listening";
        return false;
    }
    // The options are kept as a member because start() and the request code read them later.
    // Opening the socket here makes a port that cannot be had fail before any thread is started.
    m_options = options;
    m_listenFd = openListenSocket(options.bind, options.port, &m_port, error);
    return m_listenFd >= 0;
}

bool Server::start(std::string* error)
{
    const ListenerOptions& options = m_options;
    // Either half turns TLS on, so a certificate without its key, or the reverse, is not served as
    // plain HTTP.
    const bool tls = !options.tlsCertPem.empty() || !options.tlsKeyPem.empty();
    if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        *error = "this build of libmicrohttpd cannot serve https";
        return false;
    }
    if (m_listenFd < 0) {
        *error = "not bound";
        return false;
    }
    // The pools must exist before the daemon does, because a request may arrive before
    // MHD_start_daemon() has returned. The poll pool is made when at least one route asks for that
    // lane.
    m_workers = std::make_unique<WorkerPool>(std::max(1, options.workerThreads));
    for (const Route& route : m_routes) {
        if (route.lane == Lane::Poll && !m_pollWorkers)
            m_pollWorkers = std::make_unique<WorkerPool>(std::max(1, options.pollWorkerThreads));
    }

    // The library's own reports (a connection closed at the connection or
    // per-address limit among them) reach the log, a text at most once in
    // LibraryNotes' window: without them such a close left no trace at all.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC |
                     MHD_USE_ERROR_LOG;
    if (tls)
        flags |= MHD_USE_TLS;
    // The logger stands first so that what the library reports while taking the later options goes
    // through it too. The callbacks get this server as their first argument.
    std::vector<MHD_OptionItem> items = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Callbacks::onLibraryMessage), this},
        {MHD_OPTION_LISTEN_SOCKET, m_listenFd, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, std::max(1, options.ioThreads), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(options.maxConnections), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(options.maxConnectionsPerAddress), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options.idleTimeoutSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options.connectionMemoryBytes), nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Callbacks::onUri), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::onCompleted), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Callbacks::onConnection), this},
    };
    if (tls) {
        // These point into m_options, which lives as long as the server, not into a temporary.
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(m_options.tlsKeyPem.c_str())});
        items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(m_options.tlsCertPem.c_str())});
        items.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
    }
    // Made before the daemon, whose first connection already registers its slot here. Its thread
    // starts once the daemon is up, so slots that come earlier simply wait for the first sweep.
    m_sweeper = std::make_unique<DeadlineSweeper>(options.deadlines, [this](const std::string& text) { note(text); });
    m_hangups = std::make_unique<HangupWatch>();
    if (!m_hangups->start()) {
        *error = "cannot watch waiting connections (epoll)";
        m_sweeper.reset();
        m_hangups.reset();
        m_workers.reset();
        m_pollWorkers.reset();
        return false;
    }
    // The library reads the array up to this entry, so it has to follow the optional TLS items.
    // The port passed below is 0 because the listening socket is given as an option.
    items.push_back({MHD_OPTION_END, 0, nullptr});
    m_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::onAccess, this, MHD_OPTION_ARRAY,
                                items.data(), MHD_OPTION_END);
    if (!m_daemon) {
        *error = "cannot serve on " + hostAndPort(options.bind, m_port) +
                 (tls ? ": the TLS certificate or key was refused" : ": the HTTP library did not start");
        m_workers.reset();
        m_pollWorkers.reset();
        m_hangups.reset();
        m_sweeper.reset();
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_sweeper->start();
    return true;
}

void Server::beginDrain()
{
    // The exchange lets one caller through. The daemon is tested first, so a call before start()
    // does not leave the listener marked as draining.
    if (!m_daemon || m_draining.exchange(true))
        return;
    // No new connections: the library stops watching the socket, and
    // closing it refuses connects at once (a balancer tries another).
    MHD_quiesce_daemon(m_daemon);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    // Forgotten at once, so that stop() does not close the same number again when it may belong to
    // another descriptor.
    m_listenFd = -1;
}

size_t Server::exchangesInProgress() const
{
    return m_inProgress.load();
}

void Server::stop()
{
    // Without a daemon there are no connections to wind down; a socket that was bound but not
    // served is still closed.
    if (!m_daemon) {
        m_workers.reset();
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return;
    }
    MHD_quiesce_daemon(m_daemon);
    // Every suspended connection must be resumed before the library may
    // close them: the workers answer what they hold, waiting ones get 503.
    m_workers->stop();
    if (m_pollWorkers)
        m_pollWorkers->stop();
    // Comes after the pools' stop() calls, as a handler still running there may yet defer its
    // exchange, and one added after this pass would not be answered by it.
    answerAllDeferred();
    // The sweeper must not touch a socket the library is about to close.
    m_sweeper->stop();
    m_hangups->stop();
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    // Released after the daemon has stopped, because closing the last connections still runs the
    // callbacks, and onConnection() calls the sweeper's remove().
    m_workers.reset();
    m_pollWorkers.reset();
    m_sweeper.reset();
    m_hangups.reset();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
}

const Route* Server::findRoute(const std::string& method, const std::string& path) const
{
    // HEAD uses the GET route. The first match in order of registration wins, so a precise pattern
    // must be registered before a wildcard that also covers it.
    const std::string wanted = method == "HEAD" ? "GET" : method;
    for (const Route& route : m_routes) {
        if (route.matches(wanted, path))
            return &route;
    }
    return nullptr;
}

// Takes the request's facts from the library, finds its route and decides how its body will be
// treated. An early refusal sets the stage to Ready, which onHeaders() takes as the sign to answer
// at once.
void Server::beginExchange(Exchange& exchange, const char* method, const char* version)
{
    MHD_Connection* connection = exchange.connection();
    Request& req = exchange.request;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    req.remote_addr = addressText(info ? info->client_addr : nullptr, &req.remote_port);
    info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    req.socket_fd = info ? info->connect_fd : -1;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Asked of the connected socket, which gives the address the client reached even when the
    // listener is bound to all of them.
    if (req.socket_fd >= 0 && ::getsockname(req.socket_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        req.local_addr = addressText(reinterpret_cast<sockaddr*>(&local), &req.local_port);
    req.method = method;
    req.version = version;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &req.headers);
    // The target is split before the route is looked up, because routes match the decoded path.
    req.setTarget(exchange.rawTarget());
    exchange.route = findRoute(req.method, req.path);
    exchange.begun = true;

    uint64_t declared = 0;
    const std::string contentLength = req.get_header_value("Content-Length");
    exchange.chunked = contentLength.empty() && strcasestr(req.get_header_value("Transfer-Encoding").c_str(), "chunked");
    if (!contentLength.empty()) {
        // A number too big for the type becomes the largest value, which is then over a smaller
        // cap.
        declared = std::strtoull(contentLength.c_str(), nullptr, 10);
        exchange.tooLarge = declared > m_options.maxBodyBytes;
    }
    const bool streamed = exchange.route && exchange.route->streamHandler;
    // A request with neither route nor body is not answered here; it goes on and gets its 404 in
    // dispatch().
    if (!exchange.route && (declared > 0 || exchange.chunked)) {
        // Nothing here takes a body: answered now, the body never read.
        exchange.response.status = 404;
        exchange.response.cause = "no such route";
        finishResponse(req, exchange.response);
        exchange.setStage(Exchange::Stage::Ready);
        return;
    }
    // With a body cap of 100 and a drain bound of 300, a whole body declared as 200 is read and
    // thrown away, then answered 413 by dispatch(), while one of 400 is answered here.
    if (declared > m_options.maxDrainBytes) {
        // Too large to take: answered now, then closed.
        exchange.response.status = 413;
        exchange.response.cause = "a body of " + contentLength + " bytes is over the listener's limit";
        finishResponse(req, exchange.response);
        exchange.setStage(Exchange::Stage::Ready);
        return;
    }
    // A body read whole takes its share of the process's memory before its
    // first byte: all of a declared one (allocated once), the listener's
    // cap for a chunked one. Streamed bodies are never held.
    if (!streamed && !exchange.tooLarge)
        exchange.wanted = exchange.chunked ? m_options.maxBodyBytes : static_cast<size_t>(declared);
}

// The first call for a request (its headers are in), also after every wait
// that suspended it there.
bool Server::onHeaders(const std::shared_ptr<Exchange>& exchange, ConnectionSlot& slot, const char* method,
                       const char* version)
{
    Request& req = exchange->request;
    // This function runs again after each wait. The flag keeps the headers from being taken in
    // twice and the inline admission from being asked twice.
    const bool fresh = !exchange->begun;
    if (fresh) {
        // From here the server holds things up, not the client, and the sweeper sets no deadline
        // for this phase.
        slot.enter(ConnectionSlot::Phase::Held, steadyMillis());
        beginExchange(*exchange, method, version);
        slot.chunked.store(exchange->chunked);
        if (exchange->stage() == Exchange::Stage::Ready)
            return queueAnswer(*exchange);
    }
    const Route* route = exchange->route;
    const bool hasBody = exchange->chunked || !req.get_header_value("Content-Length").empty();
    // Streaming routes are left out because admit() runs their own handler in place of the
    // listener's check.
    const bool checked = route && m_admission && hasBody && !route->streamHandler;
    if (fresh && checked && !m_admissionOnWorker && !m_admission(req, exchange->response)) {
        // Refused at its headers: answered now, the body never read.
        finishResponse(req, exchange->response);
        exchange->setStage(Exchange::Stage::Ready);
        return queueAnswer(*exchange);
    }
    // Checks that ask the database run on a worker, the connection
    // suspended at its headers; the library calls here again after it.
    const bool viaWorker = route && (route->streamHandler || (checked && m_admissionOnWorker));
    if (viaWorker && !exchange->admitted) {
        // Stage and suspension both come before the submit: a quick worker may call resumeAs() at
        // once, which acts in the Admitting stage alone and must find the connection suspended.
        exchange->setStage(Exchange::Stage::Admitting);
        MHD_suspend_connection(exchange->connection());
        if (!m_workers->submit([this, exchange] { admit(exchange); })) {
            // The pool did not take the job, so nobody else would resume the connection. It is
            // resumed here, and the library's next call sends the 503.
            exchange->response.status = 503;
            finishResponse(req, exchange->response);
            exchange->resumeAs(Exchange::Stage::Ready);
        }
        return true;
    }
    // Either the memory is taken now or a wake is registered. A wake grants nothing by itself: the
    // loop, or the next call of this function, asks again. The callback holds the exchange weakly,
    // so waiting does not keep a finished request alive. What is charged is given back by the
    // exchange's destructor.
    while (exchange->wanted > exchange->charged) {
        std::weak_ptr<Exchange> weak = exchange;
        const size_t need = exchange->wanted - exchange->charged;
        if (MemoryBudget::process().takeOrWait(need, [weak] {
                if (auto e = weak.lock())
                    e->wake();
            })) {
            exchange->charged += need;
            break;
        }
        // False means the wake came between the request for memory and this call, so the loop
        // tries again without suspending.
        if (exchange->pause())
            return true; // called at the headers again once there may be room
    }
    exchange->setStage(Exchange::Stage::Reading);
    // Cleared before the phase changes, so the sweeper's first sample of this body does not start
    // from an older count. A request without a body stays Held, outside the body deadlines.
    slot.bodyBytes.store(0);
    slot.enter(hasBody ? ConnectionSlot::Phase::Body : ConnectionSlot::Phase::Held, steadyMillis());
    return true;
}

// On a worker, the connection suspended at its headers: the listener's
// check, or a streaming route's own, which gives the body's intake.
void Server::admit(const std::shared_ptr<Exchange>& exchange)
{
    Request& req = exchange->request;
    Response& res = exchange->response;
    bool refused = false;
    try {
        if (exchange->route->streamHandler) {
            exchange->intake = exchange->route->streamHandler(req, res);
            // A streaming handler refuses by returning no intake; its response then carries the
            // reason.
            refused = !exchange->intake;
            if (exchange->intake) {
                // The exchange owns the intake and the intake owns this callback, so a strong
                // pointer would close a circle and neither would be freed.
                std::weak_ptr<Exchange> weak = exchange;
                exchange->intake->resume = [weak] {
                    if (auto e = weak.lock())
                        e->wake();
                };
            }
        } else {
            refused = !m_admission(req, res);
        }
    } catch (...) {
        // An exception is turned into a 500 here, because the suspended connection still has to be
        // resumed by this job.
        refused = true;
        exchange->intake.reset();
        res.status = 500;
        res.cause = "the handler failed";
    }
    if (refused) {
        finishResponse(req, res);
        // The library sends it and closes: the body is never read.
        exchange->resumeAs(Exchange::Stage::Ready);
        return;
    }
    // Set before the resume, since the event loop may call onHeaders() straight away and would
    // submit the admission again without it. The stage goes back to Fresh so that the call lands
    // there.
    exchange->admitted = true;
    exchange->resumeAs(Exchange::Stage::Fresh);
}

bool Server::takeBody(const std::shared_ptr<Exchange>& exchange, ConnectionSlot& slot, const char* data,
                      size_t* size)
{
    // After a wait the phase is still Held. Entering Body again restarts the clock, so the time
    // spent suspended is not charged to the client.
    if (slot.phase.load() != ConnectionSlot::Phase::Body) {
        slot.bodyBytes.store(exchange->received);
        slot.enter(ConnectionSlot::Phase::Body, steadyMillis());
    }
    exchange->received += *size;
    slot.bodyBytes.store(exchange->received);
    // A chunked body is bounded like a declared one.
    if (exchange->chunked && exchange->received > m_options.maxBodyBytes + m_options.maxDrainBytes)
        return false;
    if (!exchange->intake)
        return keepBody(*exchange, data, size);
    // The intake has said Enough: the rest is read and dropped so that the request can still end
    // normally, but up to the drain bound.
    if (exchange->ignoring) {
        exchange->discarded += *size;
        *size = 0;
        return exchange->discarded <= m_options.maxDrainBytes;
    }
    for (;;) {
        // Starts as the full size, so an intake that answers Wait without setting it counts as
        // having taken everything.
        size_t taken = *size;
        const Intake verdict = exchange->intake->receive(data, *size, &taken);
        // Returning false makes the library close the connection without an answer.
        if (verdict == Intake::Drop)
            return false;
        if (verdict == Intake::Enough)
            exchange->ignoring = true;
        if (verdict != Intake::Wait) {
            *size = 0;
            return true;
        }
        // The store has no room now: the rest stays in the library's buffer
        // and the connection waits, untimed, until the intake resumes it.
        data += taken;
        *size -= taken;
        // If 600 of 1000 bytes were taken, the data pointer moves on by 600 and a size of 400
        // tells the library to keep those bytes and offer them again.
        if (*size == 0)
            return true;
        slot.enter(ConnectionSlot::Phase::Held, steadyMillis());
        // False means the intake asked to resume before the suspension took place, so the rest is
        // offered to it again right here.
        if (exchange->pause())
            return true;
        slot.enter(ConnectionSlot::Phase::Body, steadyMillis());
    }
}

bool Server::keepBody(Exchange& exchange, const char* data, size_t* size)
{
    std::string& body = exchange.request.body;
    // Bounded by the memory taken as well as by the listener's cap, so the kept body stays within
    // its charge. With a cap of 100 and 90 bytes held, a piece of 30 keeps 10, discards 20 and
    // marks the body too large.
    const size_t cap = std::min(m_options.maxBodyBytes, exchange.charged);
    const size_t room = body.size() < cap ? cap - body.size() : 0;
    const size_t kept = std::min(room, *size);
    // The whole amount is reserved on the first piece; growing step by step would copy the body
    // and for a moment hold two buffers.
    if (kept > 0 && body.capacity() < body.size() + kept)
        body.reserve(exchange.wanted);
    body.append(data, kept);
    if (kept < *size)
        exchange.tooLarge = true;
    exchange.discarded += *size - kept;
    *size = 0;
    // Past the drain bound the client is only wasting the listener's time.
    return exchange.discarded <= m_options.maxDrainBytes;
}

bool Server::dispatch(const std::shared_ptr<Exchange>& exchange, ConnectionSlot& slot)
{
    Response& res = exchange->response;
    slot.enter(ConnectionSlot::Phase::Held, steadyMillis());
    // An intake has judged the body's size for itself, so the listener's cap does not apply to a
    // streaming route here.
    if (!exchange->route || (exchange->tooLarge && !exchange->intake)) {
        res.status = exchange->route ? 413 : 404;
        res.cause = exchange->route ? "a body of " + std::to_string(exchange->received) +
                                          " bytes is over the listener's limit"
                                    : "no such route";
        finishResponse(exchange->request, res);
        exchange->setStage(Exchange::Stage::Ready);
        return queueAnswer(*exchange);
    }
    // Both steps come before the submit, because the worker may finish at once: finish() accepts
    // the Working stage and resumes a connection that must already be suspended.
    exchange->setStage(Exchange::Stage::Working);
    MHD_suspend_connection(exchange->connection());
    // Poll routes have their own pool, so handlers that take long there do not use up the workers
    // of the other routes.
    WorkerPool& workers =
        exchange->route->lane == Lane::Poll && m_pollWorkers ? *m_pollWorkers : *m_workers;
    if (!workers.submit([this, exchange] { runHandler(exchange); })) {
        // No worker will run this request, so it is finished here with a 503; the resumed
        // connection comes back in the Ready stage to send it.
        exchange->finish([this, exchange](Response& r) {
            r.status = 503;
            finishResponse(exchange->request, r);
        });
    }
    return true;
}

// A streamed body whose connection ended first: its intake learns it (and
// stores nothing), and the request is logged with what it would have been
// answered.
void Server::endUnfinished(const std::shared_ptr<Exchange>& exchange)
{
    Response& res = exchange->response;
    try {
        // The false tells the intake that the body is incomplete. Nothing can be sent any more:
        // the response serves the log, keeping a status or cause the intake has set and otherwise
        // getting 400 and the byte count.
        exchange->intake->end(false, res);
    } catch (...) {
        res.status = 500;
    }
    exchange->intake.reset();
    if (res.status == -1)
        res.status = 400;
    if (res.cause.empty())
        res.cause = "the connection ended after " + std::to_string(exchange->received) + " body bytes";
    else
        res.cause += " (the connection ended after " + std::to_string(exchange->received) + " body bytes)";
    if (m_logger)
        m_logger(exchange->request, res);
}

std::shared_ptr<DeferredAnswer> Server::deferExchange(const std::shared_ptr<Exchange>& exchange)
{
    {
        std::lock_guard<std::mutex> guard(m_deferredLock);
        // Being in this table is the right to be answered. The entry is made before the hang-up
        // watch, whose callback may run at once and needs to find it.
        m_deferred.emplace(exchange.get(), exchange);
    }
    exchange->wasDeferred = true;
    exchange->setStage(Exchange::Stage::Deferred);
    // A client that hangs up while it waits lets go of its place at once.
    std::weak_ptr<Exchange> weak = exchange;
    exchange->hangupWatch = m_hangups->add(exchange->request.socket_fd, [this, weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // The watch has already dropped this entry, so the id is cleared and the remove() in
        // answerDeferred() has nothing to do.
        self->hangupWatch = 0;
        // The route's hook runs first and may answer by itself; the call below then finds no entry
        // and does nothing.
        self->clientGone();
        // Even without a client an answer is needed, because it resumes the connection and lets
        // the library close it. The 499 is set when no status has been given.
        answerDeferred(self, [](Response& res) {
            if (res.status == -1) {
                res.status = 499;
                res.cause = "the client hung up while it waited";
            }
        });
    });
    return std::make_shared<DeferredAnswer>(*this, exchange);
}

bool Server::answerDeferred(const std::shared_ptr<Exchange>& exchange, const std::function<void(Response&)>& fill)
{
    {
        std::lock_guard<std::mutex> guard(m_deferredLock);
        // Of several callers, on whatever threads, one erases the entry and goes on; the others
        // get false.
        if (m_deferred.erase(exchange.get()) == 0)
            return false;
    }
    // The watch is dropped before finish() resumes the connection, after which the library may
    // close the descriptor and its number may be used again.
    m_hangups->remove(exchange->hangupWatch.exchange(0));
    return exchange->finish([&](Response& res) {
        fill(res);
        finishResponse(exchange->request, res);
    });
}

void Server::answerAllDeferred()
{
    // Collected under the lock and answered outside it, because answerDeferred() takes the same
    // lock.
    std::vector<std::shared_ptr<Exchange>> waiting;
    {
        std::lock_guard<std::mutex> guard(m_deferredLock);
        for (auto& [raw, weak] : m_deferred) {
            if (auto exchange = weak.lock())
                waiting.push_back(std::move(exchange));
        }
    }
    for (const auto& exchange : waiting)
        answerDeferred(exchange, [](Response& res) { res.status = 503; });
}

size_t Server::deferredCount()
{
    std::lock_guard<std::mutex> guard(m_deferredLock);
    return m_deferred.size();
}

void Server::runHandler(const std::shared_ptr<Exchange>& exchange)
{
    const Request& req = exchange->request;
    Response& res = exchange->response;
    // Weak: the hook lives in the exchange it defers.
    std::weak_ptr<Exchange> weak = exchange;
    res.setDeferHook([this, weak]() -> std::shared_ptr<DeferredAnswer> {
        auto self = weak.lock();
        return self ? deferExchange(self) : nullptr;
    });
    try {
        if (exchange->intake) {
            // Moved out of the exchange, so the intake lives through end() and is released right
            // after it, not with the exchange.
            const std::shared_ptr<BodyIntake> intake = std::move(exchange->intake);
            intake->end(true, res);
        } else {
            exchange->route->handler(req, res);
        }
    } catch (...) {
        if (exchange->wasDeferred) {
            // The handler deferred and then threw. Going through the table gives the 500 if nobody
            // has answered yet and does nothing otherwise.
            answerDeferred(exchange, [](Response& r) { r.status = 500; });
            return;
        }
        res.status = 500;
        res.set_content("{\"error\":\"internal error\"}", "application/json");
    }
    // A deferred response belongs to whoever answers it now.
    if (exchange->wasDeferred)
        return;
    res.setDeferHook(nullptr);
    finishResponse(req, res);
    // The response is already filled, so this sets the stage and resumes. From then on the event
    // loop may read the response, and this thread must leave it alone.
    exchange->finish(nullptr);
}

void Server::finishResponse(const Request& req, Response& res)
{
    if (res.status == -1)
        res.status = 200;
    // Error statuses alone reach the error handler, and then only with an empty body and no
    // provider, so a handler's own error text is kept.
    if (res.status >= 400 && res.body.empty() && !res.hasProvider() && m_errorHandler)
        m_errorHandler(req, res);
}

int Server::queueAnswer(Exchange& exchange)
{
    const Request& req = exchange.request;
    Response& res = exchange.response;
    MHD_Response* answer = nullptr;
    int status = res.status;
    if (res.hasProvider()) {
        const int64_t size = res.providedSize();
        const ByteRange range = pickByteRange(req.get_header_value("Range"), size);
        if (range.unsatisfiable) {
            res.dropProvider();
            status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            answer = bufferResponse(res.body);
        } else {
            // A status other than 200 set by the handler is left as it is. The last position is
            // inclusive: first 100 and length 50 of 1000 give "bytes 100-149/1000".
            if (range.partial && status == 200) {
                status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + range.length - 1) + "/" +
                                                    std::to_string(size));
            }
            // Kept among the headers for the logger; the loop below leaves it out, as the library
            // writes its own.
            res.set_header("Content-Length", std::to_string(range.length));
            answer = providedResponse(res.provider(), range.first, range.length);
        }
        // Written back so that the logger sees the 206 or 416 that was sent.
        res.status = status;
    } else {
        answer = bufferResponse(res.body);
    }
    if (!answer)
        return false;
    for (const auto& [key, value] : res.headers) {
        if (!isHopHeader(key))
            MHD_add_response_header(answer, key.c_str(), value.c_str());
    }
    // Draining: a kept-alive client reconnects (elsewhere) for its next request.
    if (m_draining)
        MHD_add_response_header(answer, "Connection", "close");
    const MHD_Result queued = MHD_queue_response(exchange.connection(), static_cast<unsigned>(status), answer);
    // Gives up this function's reference; a queued response is kept by the library until it has
    // been sent.
    MHD_destroy_response(answer);
    // Logged when the answer is queued, not when it has arrived, so a client that leaves during
    // the transfer still shows this status.
    if (m_logger)
        m_logger(req, res);
    return queued == MHD_YES;
}

} // namespace zb::http
