#include "http/httpserver.h"

#include "http/byterange.h"
#include "http/deferredanswer.h"
#include "http/exchange.h"
#include "http/listensocket.h"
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
#include <strings.h>

namespace zb::http {

namespace {

// What a connection holds between requests: the exchange now in progress.
struct ConnectionSlot {
    std::shared_ptr<Exchange> current;
};

ConnectionSlot* slotOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionSlot*>(info->socket_context) : nullptr;
}

std::string addressText(const sockaddr* address, int* port)
{
    char text[INET6_ADDRSTRLEN] = "";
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
    return MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
}

constexpr size_t kReaderPiece = 256 * 1024;
constexpr size_t kProviderBlock = 64 * 1024;

// One range of a provided answer, read as the library sends it.
struct ProvidedRange {
    ContentProvider provider;
    int64_t first = 0;
    int64_t length = 0;
};

ssize_t readProvided(void* cls, uint64_t position, char* buffer, size_t max)
{
    auto* range = static_cast<ProvidedRange*>(cls);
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
    if (!answer)
        delete range;
    return answer;
}

} // namespace

// The C callbacks of the library, each handing over to the server.
struct Server::Callbacks {
    static void* onUri(void* cls, const char* uri, MHD_Connection* connection)
    {
        (void)cls;
        ConnectionSlot* slot = slotOf(connection);
        if (!slot)
            return nullptr;
        slot->current = std::make_shared<Exchange>(connection, uri ? uri : "");
        return slot->current.get();
    }

    static MHD_Result onAccess(void* cls, MHD_Connection* connection, const char*, const char* method,
                               const char* version, const char* data, size_t* size, void** requestContext)
    {
        auto* server = static_cast<Server*>(cls);
        auto* exchange = static_cast<Exchange*>(*requestContext);
        ConnectionSlot* slot = slotOf(connection);
        if (!exchange || !slot || slot->current.get() != exchange)
            return MHD_NO;
        switch (exchange->stage()) {
        case Exchange::Stage::Fresh:
            server->beginExchange(*exchange, method ? method : "", version ? version : "");
            if (exchange->stage() == Exchange::Stage::Ready)
                return server->queueAnswer(*exchange) ? MHD_YES : MHD_NO;
            return MHD_YES;
        case Exchange::Stage::Reading:
            if (*size > 0)
                return server->takeBody(*exchange, data, size) ? MHD_YES : MHD_NO;
            return server->dispatch(slot->current) ? MHD_YES : MHD_NO;
        case Exchange::Stage::Ready:
            return server->queueAnswer(*exchange) ? MHD_YES : MHD_NO;
        default:
            return MHD_YES;
        }
    }

    static void onCompleted(void*, MHD_Connection* connection, void** requestContext, MHD_RequestTerminationCode)
    {
        ConnectionSlot* slot = slotOf(connection);
        if (slot && slot->current && slot->current.get() == *requestContext) {
            slot->current->close();
            slot->current.reset();
        }
        *requestContext = nullptr;
    }

    static void onConnection(void*, MHD_Connection*, void** socketContext, MHD_ConnectionNotificationCode code)
    {
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            *socketContext = new ConnectionSlot;
            return;
        }
        auto* slot = static_cast<ConnectionSlot*>(*socketContext);
        if (slot && slot->current)
            slot->current->close();
        delete slot;
        *socketContext = nullptr;
    }

    static void onLibraryMessage(void* cls, const char* format, va_list args)
    {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        static_cast<Server*>(cls)->note(line);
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

void Server::Put(const std::string& pattern, ReaderHandler handler)
{
    m_routes.push_back(Route{"PUT", pattern, nullptr, std::move(handler)});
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
    m_options = options;
    m_listenFd = openListenSocket(options.bind, options.port, &m_port, error);
    return m_listenFd >= 0;
}

bool Server::start(std::string* error)
{
    const ListenerOptions& options = m_options;
    const bool tls = !options.tlsCertPem.empty() || !options.tlsKeyPem.empty();
    if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        *error = "this build of libmicrohttpd cannot serve https";
        return false;
    }
    if (m_listenFd < 0) {
        *error = "not bound";
        return false;
    }
    m_workers = std::make_unique<WorkerPool>(std::max(1, options.workerThreads));
    for (const Route& route : m_routes) {
        if (route.lane == Lane::Poll && !m_pollWorkers)
            m_pollWorkers = std::make_unique<WorkerPool>(std::max(1, options.pollWorkerThreads));
    }

    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
    if (tls)
        flags |= MHD_USE_TLS;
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
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(m_options.tlsKeyPem.c_str())});
        items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(m_options.tlsCertPem.c_str())});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    m_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::onAccess, this, MHD_OPTION_ARRAY,
                                items.data(), MHD_OPTION_END);
    if (!m_daemon) {
        *error = "cannot serve on " + hostAndPort(options.bind, m_port) +
                 (tls ? ": the TLS certificate or key was refused" : ": the HTTP library did not start");
        m_workers.reset();
        m_pollWorkers.reset();
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    return true;
}

void Server::stop()
{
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
    answerAllDeferred();
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    m_workers.reset();
    m_pollWorkers.reset();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
}

const Route* Server::findRoute(const std::string& method, const std::string& path) const
{
    const std::string wanted = method == "HEAD" ? "GET" : method;
    for (const Route& route : m_routes) {
        if (route.matches(wanted, path))
            return &route;
    }
    return nullptr;
}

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
    if (req.socket_fd >= 0 && ::getsockname(req.socket_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        req.local_addr = addressText(reinterpret_cast<sockaddr*>(&local), &req.local_port);
    req.method = method;
    req.version = version;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &req.headers);
    req.setTarget(exchange.rawTarget());
    exchange.route = findRoute(req.method, req.path);

    uint64_t declared = 0;
    const std::string contentLength = req.get_header_value("Content-Length");
    if (!contentLength.empty()) {
        declared = std::strtoull(contentLength.c_str(), nullptr, 10);
        exchange.tooLarge = declared > m_options.maxBodyBytes;
    }
    if (declared > m_options.maxDrainBytes) {
        // Too large to read and throw away: answered now, then closed.
        exchange.response.status = 413;
        finishResponse(req, exchange.response);
        exchange.setStage(Exchange::Stage::Ready);
        return;
    }
    // One allocation for a declared body, not a chain of doublings.
    if (!exchange.tooLarge && declared > 0)
        req.body.reserve(static_cast<size_t>(declared));
    exchange.setStage(Exchange::Stage::Reading);
}

bool Server::takeBody(Exchange& exchange, const char* data, size_t* size)
{
    std::string& body = exchange.request.body;
    const size_t room = body.size() < m_options.maxBodyBytes ? m_options.maxBodyBytes - body.size() : 0;
    const size_t kept = std::min(room, *size);
    body.append(data, kept);
    if (kept < *size)
        exchange.tooLarge = true;
    exchange.discarded += *size - kept;
    *size = 0;
    // Past the drain bound the client is only wasting the listener's time.
    return exchange.discarded <= m_options.maxDrainBytes;
}

bool Server::dispatch(const std::shared_ptr<Exchange>& exchange)
{
    Response& res = exchange->response;
    if (!exchange->route || (exchange->tooLarge && !exchange->route->readerHandler)) {
        res.status = exchange->route ? 413 : 404;
        finishResponse(exchange->request, res);
        exchange->setStage(Exchange::Stage::Ready);
        return queueAnswer(*exchange);
    }
    exchange->setStage(Exchange::Stage::Working);
    MHD_suspend_connection(exchange->connection());
    WorkerPool& workers =
        exchange->route->lane == Lane::Poll && m_pollWorkers ? *m_pollWorkers : *m_workers;
    if (!workers.submit([this, exchange] { runHandler(exchange); })) {
        exchange->finish([this, exchange](Response& r) {
            r.status = 503;
            finishResponse(exchange->request, r);
        });
    }
    return true;
}

std::shared_ptr<DeferredAnswer> Server::deferExchange(const std::shared_ptr<Exchange>& exchange)
{
    {
        std::lock_guard<std::mutex> guard(m_deferredLock);
        m_deferred.emplace(exchange.get(), exchange);
    }
    exchange->wasDeferred = true;
    exchange->setStage(Exchange::Stage::Deferred);
    return std::make_shared<DeferredAnswer>(*this, exchange);
}

bool Server::answerDeferred(const std::shared_ptr<Exchange>& exchange, const std::function<void(Response&)>& fill)
{
    {
        std::lock_guard<std::mutex> guard(m_deferredLock);
        if (m_deferred.erase(exchange.get()) == 0)
            return false;
    }
    return exchange->finish([&](Response& res) {
        fill(res);
        finishResponse(exchange->request, res);
    });
}

void Server::answerAllDeferred()
{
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
        if (exchange->route->readerHandler) {
            const ContentReader reader = [&req](const ContentReceiver& receiver) {
                for (size_t offset = 0; offset < req.body.size(); offset += kReaderPiece) {
                    if (!receiver(req.body.data() + offset, std::min(kReaderPiece, req.body.size() - offset)))
                        return false;
                }
                return true;
            };
            exchange->route->readerHandler(req, res, reader);
        } else {
            exchange->route->handler(req, res);
        }
    } catch (...) {
        if (exchange->wasDeferred) {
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
    exchange->finish(nullptr);
}

void Server::finishResponse(const Request& req, Response& res)
{
    if (res.status == -1)
        res.status = 200;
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
            if (range.partial && status == 200) {
                status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + range.length - 1) + "/" +
                                                    std::to_string(size));
            }
            res.set_header("Content-Length", std::to_string(range.length));
            answer = providedResponse(res.provider(), range.first, range.length);
        }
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
    const MHD_Result queued = MHD_queue_response(exchange.connection(), static_cast<unsigned>(status), answer);
    MHD_destroy_response(answer);
    if (m_logger)
        m_logger(req, res);
    return queued == MHD_YES;
}

} // namespace zb::http
