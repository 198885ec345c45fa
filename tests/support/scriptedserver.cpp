/*
 * Serves scripted HTTP answers over loopback sockets, with one thread accepting and one more
 * thread per connection. A connection thread reads a request, records it, picks an answer by
 * route, applies its delay or hold, sends it and repeats while the connection is kept alive.
 * Scripts, recorded requests, open descriptors and counters are shared under one mutex. One
 * condition variable serves both pauses and held answers, so releasing or stopping wakes them all
 * and each waiter rechecks its own condition. Shutdown has to end the accept thread first, then
 * unblock and join the connection threads.
 */
#include "scriptedserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;

bool equalsIgnoreCase(const std::string& a, const std::string& b)
{
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has. The casts are needed since tolower is undefined for negative char values.
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                  return std::tolower(static_cast<unsigned char>(x))
                         == std::tolower(static_cast<unsigned char>(y));
              });
}

std::string trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
        // otherwise SIGPIPE could end the test process. A send may also take only part of the
        // data, hence the loop.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Buffered reads from one connection.
class Reader {
public:
    explicit Reader(int fd) : m_fd(fd) {}

    // Reads up to and including "\r\n"; false at end of stream.
    bool readLine(std::string& line, size_t limit)
    {
        for (;;) {
            size_t end = m_buffer.find("\r\n", m_pos);
            if (end != std::string::npos) {
                line = m_buffer.substr(m_pos, end - m_pos);
                m_pos = end + 2;
                return true;
            }
            // The limit applies to unread bytes that hold no CRLF yet, so an endless line cannot
            // grow the buffer without bound.
            if (m_buffer.size() - m_pos > limit || !fill())
                return false;
        }
    }

    // Appends to `out` rather than replacing it, which lets the chunked reader gather a body piece
    // by piece. Bytes beyond `count` stay buffered for the next read.
    bool readExactly(size_t count, std::string& out)
    {
        while (m_buffer.size() - m_pos < count) {
            if (!fill())
                return false;
        }
        out.append(m_buffer, m_pos, count);
        m_pos += count;
        return true;
    }

private:
    bool fill()
    {
        // Drops the consumed bytes before receiving more, so a long-lived connection does not keep
        // its past requests in memory. Positions found earlier in the buffer are invalid after
        // this.
        if (m_pos > 0) {
            m_buffer.erase(0, m_pos);
            m_pos = 0;
        }
        char chunk[64 * 1024];
        for (;;) {
            ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

    int m_fd;
    std::string m_buffer;
    size_t m_pos = 0;
};

bool parseRequestLine(const std::string& line, RecordedRequest& request, std::string& version)
{
    // Splits at the first and last space: "GET /a?b=1 HTTP/1.1" gives target "/a?b=1", path "/a"
    // and query "b=1". With a single space both searches find the same position and the line is
    // rejected.
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    if (first == std::string::npos || last == first)
        return false;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, last - first - 1);
    version = line.substr(last + 1);
    size_t question = request.target.find('?');
    // Without a '?', `question` is npos and substr takes the whole target as the path.
    request.path = request.target.substr(0, question);
    request.query = question == std::string::npos ? std::string() : request.target.substr(question + 1);
    return !request.method.empty() && !request.target.empty();
}

bool readChunkedBody(Reader& reader, std::string& body)
{
    for (;;) {
        std::string sizeLine;
        if (!reader.readLine(sizeLine, kMaxHeadBytes))
            return false;
        // Parsing stops at the first character that is not a hex digit, so "1a;x=1" means 26 bytes
        // and a chunk extension is ignored.
        size_t size = std::strtoul(sizeLine.c_str(), nullptr, 16);
        if (size == 0) {
            std::string trailer;
            // Trailer lines are read up to the empty line and discarded; left in the buffer, they
            // would be taken for the next request line.
            do {
                if (!reader.readLine(trailer, kMaxHeadBytes))
                    return false;
            } while (!trailer.empty());
            return true;
        }
        std::string crlf;
        // The CRLF after the chunk data goes into a separate string, so it moves the reader on
        // without becoming part of the body.
        if (!reader.readExactly(size, body) || !reader.readExactly(2, crlf))
            return false;
    }
}

bool routeMatches(const Route& route, const RecordedRequest& request)
{
    if (!route.method.empty() && !equalsIgnoreCase(route.method, request.method))
        return false;
    if (!route.path.empty() && route.path.back() == '*') {
        std::string prefix = route.path.substr(0, route.path.size() - 1);
        if (request.path.compare(0, prefix.size(), prefix) != 0)
            return false;
    } else if (route.path != request.path) {
        return false;
    }
    return route.queryContains.empty() || request.query.find(route.queryContains) != std::string::npos;
}

std::string answerHead(const ScriptedAnswer& answer, bool closeAfter)
{
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status)
                       + "\r\n";
    if (!answer.contentType.empty())
        text += "Content-Type: " + answer.contentType + "\r\n";
    for (const auto& header : answer.headers)
        text += header.first + ": " + header.second + "\r\n";
    if (answer.chunkedBody)
        text += "Transfer-Encoding: chunked\r\n";
    else
        text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    text += closeAfter ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    text += "\r\n";
    return text;
}

std::string chunk(const std::string& body, size_t at, size_t size)
{
    char sizeLine[32];
    // The size is written in hex as chunked framing demands: 26 bytes are announced as "1a".
    std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
    return sizeLine + body.substr(at, size) + "\r\n";
}

} // namespace

std::string RecordedRequest::header(const std::string& name) const
{
    // The first header of that name wins when it was sent more than once. An empty result can also
    // mean an empty value, which hasHeader tells apart.
    for (const auto& entry : headers) {
        if (equalsIgnoreCase(entry.first, name))
            return entry.second;
    }
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& entry) { return equalsIgnoreCase(entry.first, name); });
}

ScriptedServer::ScriptedServer()
{
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0)
        std::abort();
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listenFd, 64) != 0
        || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    m_port = ntohs(address.sin_port);
    // Started last, once the socket is listening and the port is known. A client may connect as
    // soon as the constructor returns, because the kernel queues connections until they are
    // accepted.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer()
{
    m_stopping = true;
    char wake = 1;
    (void)!::write(m_wakePipe[1], &wake, 1);
    // After this join no further connection can be added, so the lists taken below are complete.
    m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Unblocks connection threads waiting in recv.
        for (int fd : m_openFds)
            ::shutdown(fd, SHUT_RDWR);
        // The threads are moved out and joined without the lock, because each one takes m_mutex in
        // forgetConnection before it ends; joining under the lock would deadlock.
        threads.swap(m_connectionThreads);
    }
    // The mutex was taken after m_stopping was set, so a waiter has either seen the flag or is
    // already waiting and gets this notification.
    m_stopCondition.notify_all();
    for (auto& thread : threads)
        thread.join();
    ::close(m_listenFd);
    ::close(m_wakePipe[0]);
    ::close(m_wakePipe[1]);
}

int ScriptedServer::port() const
{
    return m_port;
}

std::string ScriptedServer::host() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

QString ScriptedServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

void ScriptedServer::script(const Route& route, std::vector<ScriptedAnswer> answers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts.push_back(ScriptEntry{route, std::move(answers), 0});
}

void ScriptedServer::scriptFirst(const Route& route, std::vector<ScriptedAnswer> answers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts.insert(m_scripts.begin(), ScriptEntry{route, std::move(answers), 0});
}

size_t ScriptedServer::heldCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heldCount;
}

void ScriptedServer::releaseHeld()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Nothing sets this back, so answers marked `held` go straight through from here on.
        m_released = true;
    }
    m_stopCondition.notify_all();
}

std::vector<RecordedRequest> ScriptedServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t ScriptedServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

size_t ScriptedServer::connectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connectionCount;
}

// The count includes requests already recorded since the last clear(), so it is a total and not a
// number of new ones.
bool ScriptedServer::waitForRequests(size_t count, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (requestCount() < count) {
        if (timer.elapsed() > timeoutMs)
            return false;
        // Lets a Qt client living on the calling thread make progress; blocking here would keep
        // its requests from being sent. The short sleep avoids a busy loop when no events are
        // pending.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void ScriptedServer::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Script positions and the connection count are kept, so a half-used route goes on with its
    // next answer.
    m_requests.clear();
}

void ScriptedServer::acceptLoop()
{
    while (!m_stopping) {
        // The wake pipe lets the destructor end a poll that has no timeout.
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || m_stopping || (fds[1].revents & POLLIN))
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stopping may have begun since the poll returned; no thread is started then.
        if (m_stopping) {
            ::close(fd);
            return;
        }
        int connectionId = static_cast<int>(++m_connectionCount);
        // The descriptor is listed before its thread starts, so the destructor can shut it down
        // and the thread can find it to remove.
        m_openFds.push_back(fd);
        m_connectionThreads.emplace_back([this, fd, connectionId] { serveConnection(fd, connectionId); });
    }
}

void ScriptedServer::serveConnection(int fd, int connectionId)
{
    Reader reader(fd);
    bool keepOpen = true;
    while (keepOpen && !m_stopping) {
        RecordedRequest request;
        request.connectionId = connectionId;
        std::string line;
        std::string version;
        if (!reader.readLine(line, kMaxHeadBytes) || !parseRequestLine(line, request, version))
            break;
        request.rawHead = line + "\r\n";
        bool headOk = true;
        size_t headBytes = line.size();
        for (;;) {
            if (!reader.readLine(line, kMaxHeadBytes)) {
                headOk = false;
                break;
            }
            if (line.empty())
                break;
            request.rawHead += line + "\r\n";
            headBytes += line.size();
            size_t colon = line.find(':');
            if (colon == std::string::npos || headBytes > kMaxHeadBytes) {
                headOk = false;
                break;
            }
            request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
        if (!headOk)
            break;

        // A client that sent this header may hold back its body until the interim reply arrives,
        // so the reply has to precede the body read.
        if (equalsIgnoreCase(request.header("Expect"), "100-continue")
            && !writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
            break;
        request.chunked = request.header("Transfer-Encoding").find("chunked") != std::string::npos;
        bool bodyOk = true;
        if (request.chunked) {
            bodyOk = readChunkedBody(reader, request.body);
        } else if (request.hasHeader("Content-Length")) {
            bodyOk = reader.readExactly(std::strtoull(request.header("Content-Length").c_str(), nullptr, 10),
                                        request.body);
        }
        if (!bodyOk)
            break;

        std::string connectionHeader = request.header("Connection");
        // HTTP/1.1 connections stay open unless "close" is asked for, while HTTP/1.0 ones close
        // unless "keep-alive" is.
        bool closeAfter = equalsIgnoreCase(connectionHeader, "close")
                          || (version == "HTTP/1.0" && !equalsIgnoreCase(connectionHeader, "keep-alive"));
        // Recorded before any delay, hold or drop, so a test can see a request whose answer is
        // still pending, and a client that has its answer finds the request listed.
        record(request);
        ScriptedAnswer answer = answerFor(request);
        if (answer.delayMs > 0 && !pause(answer.delayMs))
            break;
        if (answer.held) {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_heldCount;
            // Waiting gives up m_mutex, so other connections and the test's own queries go on
            // meanwhile.
            m_stopCondition.wait(lock, [this] { return m_released || m_stopping.load(); });
            --m_heldCount;
            if (m_stopping)
                break;
        }
        if (answer.dropConnection)
            break;
        if (!sendAnswer(fd, answer, request.method == "HEAD", closeAfter))
            break;
        keepOpen = !closeAfter;
    }
    forgetConnection(fd);
}

bool ScriptedServer::sendAnswer(int fd, const ScriptedAnswer& answer, bool headRequest, bool closeAfter)
{
    // A HEAD request gets the same head as the full answer, including the Content-Length of the
    // body that is not sent.
    std::string head = answerHead(answer, closeAfter);
    if (headRequest)
        return writeAll(fd, head);
    if (!answer.chunkedBody)
        return writeAll(fd, head + answer.body);
    if (!writeAll(fd, head))
        return false;
    // At least one byte per piece keeps the loop advancing when chunkSize is 0. A 10-byte body
    // with chunkSize 4 goes out as 4, 4 and 2 bytes, then the zero chunk that ends it.
    size_t piece = std::max<size_t>(answer.chunkSize, 1);
    for (size_t at = 0; at < answer.body.size(); at += piece) {
        if (at > 0 && answer.chunkDelayMs > 0 && !pause(answer.chunkDelayMs))
            return false;
        if (!writeAll(fd, chunk(answer.body, at, std::min(piece, answer.body.size() - at))))
            return false;
    }
    return writeAll(fd, "0\r\n\r\n");
}

void ScriptedServer::forgetConnection(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removal and close happen under one lock: once closed, the number may be reused, and the
    // destructor must not shut down an unrelated descriptor.
    m_openFds.erase(std::remove(m_openFds.begin(), m_openFds.end(), fd), m_openFds.end());
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void ScriptedServer::record(const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(request);
}

ScriptedAnswer ScriptedServer::answerFor(const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_scripts) {
        if (!routeMatches(entry.route, request) || entry.answers.empty())
            continue;
        // With two answers, `next` runs 0, 1, 2 and then stays, so the indexes are 0, 1, 1 and the
        // last answer repeats. The answer is returned as a copy made under the lock, since later
        // scripting may move the entries.
        const ScriptedAnswer& answer = entry.answers[std::min(entry.next, entry.answers.size() - 1)];
        if (entry.next < entry.answers.size())
            ++entry.next;
        return answer;
    }
    ScriptedAnswer notFound;
    notFound.status = 404;
    notFound.body = "{}";
    return notFound;
}

bool ScriptedServer::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_for returns the predicate's value, so a full pause gives true and stopping gives false.
    // A releaseHeld() notification does not cut the pause short.
    return !m_stopCondition.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping.load(); });
}
