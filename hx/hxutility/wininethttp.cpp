#include "hx/wininethttp.h"

#include <curl/curl.h>

#include "hx/hxlog.h"
#include "hx/hxproxy.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace HxUtility {
namespace http {

namespace {

constexpr long kConnectTimeoutMs = 10 * 1000;
// A transfer below this many bytes per second for kLowSpeedSeconds fails.
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr long kLowSpeedSeconds = 30;
// Longest wait for socket activity before the abort flags are looked at
// again; Abort() also wakes the wait at once.
constexpr int kPollIntervalMs = 50;
constexpr long kUploadBufferBytes = 2L * 1024 * 1024;

std::once_flag g_curlInit;
std::mutex g_caFileMutex;
std::string g_caFile;

void initCurlOnce()
{
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string caFile()
{
    std::lock_guard<std::mutex> lock(g_caFileMutex);
    return g_caFile;
}

std::string trimmed(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

bool startsWithIgnoreCase(const std::string& text, const char* prefix)
{
    size_t length = std::strlen(prefix);
    return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

// The caller's block of "Name:value\r\n" lines as curl's list. Lines are
// sent as written; a header with an empty value takes curl's "Name;" form,
// because "Name:" would tell curl to leave the header out.
curl_slist* headerList(const std::string& block)
{
    curl_slist* list = nullptr;
    bool callerSetExpect = false;
    size_t at = 0;
    while (at < block.size()) {
        size_t end = block.find('\n', at);
        if (end == std::string::npos)
            end = block.size();
        std::string line = block.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos || trimmed(line.substr(0, colon)).empty())
            continue;
        if (startsWithIgnoreCase(line, "Expect:"))
            callerSetExpect = true;
        if (trimmed(line.substr(colon + 1)).empty())
            line = line.substr(0, colon) + ";";
        list = curl_slist_append(list, line.c_str());
    }
    // No "Expect: 100-continue": waiting for the interim answer costs a round
    // trip (or a whole second) per part for nothing.
    if (!callerSetExpect)
        list = curl_slist_append(list, "Expect:");
    return list;
}

bool isTlsFailure(CURLcode result)
{
    switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return true;
    default:
        return false;
    }
}

// A peer that does not verify ends the send; the reason goes to the host's
// log, as the caller only learns that the send failed. The URL stays out
// of it (its query names the upload).
void logTlsFailure(CURLcode result, const char* errorText)
{
    const std::string text = std::string("TLS peer not accepted: ") +
                             (errorText && *errorText ? errorText : curl_easy_strerror(result));
    const std::u16string wide(text.begin(), text.end());
    DoLog2(kHxLogWarning, "HxUtility", "hx/hxutility/wininethttp", static_cast<unsigned short>(__LINE__),
           "CWinInetHttpBase::SendRequest", wide.c_str(), "hxutility");
}

// A send that failed on its way through a proxy: the caller only learns that
// the send failed, so the log names the proxy (never its credentials) and why.
void logProxyFailure(const HxProxy& proxy, CURLcode result, const char* errorText)
{
    const std::string text = "request through proxy [" + proxy.address() + "] failed: " +
                             (errorText && *errorText ? errorText : curl_easy_strerror(result));
    const std::u16string wide(text.begin(), text.end());
    DoLog2(kHxLogWarning, "HxUtility", "hx/hxutility/wininethttp", static_cast<unsigned short>(__LINE__),
           "CWinInetHttpBase::SendRequest", wide.c_str(), "hxutility");
}

} // namespace

void SetCurlProxy(void* easy, const HxProxy& proxy)
{
    if (proxy.isDirect()) {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        return;
    }
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.address().c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    if (!proxy.user.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
}

struct CWinInetHttpBase::Impl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    unsigned int status = 0;
    int config = 0;
    std::function<bool()> abortCheck;
    std::function<void()> awaitingAnswerTask;
    char errorText[CURL_ERROR_SIZE] = {};

    // The body being sent.
    const char* body = nullptr;
    size_t length = 0;
    size_t offset = 0;

    static size_t readBody(char* buffer, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        size_t room = size * count;
        size_t left = self->length - self->offset;
        size_t n = std::min(room, left);
        if (n > 0) {
            std::memcpy(buffer, self->body + self->offset, n);
            self->offset += n;
        }
        return n;
    }

    // curl rewinds the body when it has to send it again, for example after
    // a kept-alive connection turned out to be closed by the server.
    static int seekBody(void* user, curl_off_t offset, int origin)
    {
        auto* self = static_cast<Impl*>(user);
        if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > self->length)
            return CURL_SEEKFUNC_FAIL;
        self->offset = static_cast<size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    static size_t discardAnswer(char*, size_t size, size_t count, void*)
    {
        return size * count;
    }

    void freeHeaders()
    {
        curl_slist_free_all(headers);
        headers = nullptr;
    }
};

CWinInetHttpBase::CWinInetHttpBase() : d(new Impl)
{
    initCurlOnce();
    // Made here, not lazily, so that Abort() from another thread always finds
    // a handle to wake.
    d->multi = curl_multi_init();
}

CWinInetHttpBase::~CWinInetHttpBase()
{
    if (d->easy) {
        curl_multi_remove_handle(d->multi, d->easy);
        curl_easy_cleanup(d->easy);
    }
    if (d->multi)
        curl_multi_cleanup(d->multi);
    d->freeHeaders();
    delete d;
}

void CWinInetHttpBase::SetConfig(int value)
{
    d->config = value;
}

bool CWinInetHttpBase::Open()
{
    if (!d->easy)
        d->easy = curl_easy_init();
    return d->multi && d->easy;
}

void CWinInetHttpBase::Close()
{
    // The connection stays in the multi handle's cache for the next send; only
    // what belonged to the last request goes.
    d->freeHeaders();
    d->body = nullptr;
    d->length = 0;
    d->offset = 0;
}

unsigned int CWinInetHttpBase::GetStatusCode() const
{
    return d->status;
}

void CWinInetHttpBase::Abort()
{
    m_abort = true;
    if (d->multi)
        curl_multi_wakeup(d->multi);
}

void CWinInetHttpBase::ClearAbort()
{
    m_abort = false;
}

void CWinInetHttpBase::SetAbortCheck(std::function<bool()> check)
{
    d->abortCheck = std::move(check);
}

void CWinInetHttpBase::SetAwaitingAnswerTask(std::function<void()> task)
{
    d->awaitingAnswerTask = std::move(task);
}

void CWinInetHttpBase::SetCaFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_caFileMutex);
    g_caFile = path;
}

bool CWinInetHttpBase::SendRequest(const std::string& url, const std::string& headers, const void* body,
                                   std::size_t length, const std::string& verb)
{
    d->status = 0;
    auto shouldAbort = [this] { return m_abort.load() || (d->abortCheck && d->abortCheck()); };
    if (shouldAbort() || !Open())
        return false;

    CURL* easy = d->easy;
    // Resets the options only: the connection cache lives in the multi handle.
    curl_easy_reset(easy);
    d->freeHeaders();
    d->headers = headerList(headers);
    d->body = static_cast<const char*>(body);
    d->length = body ? length : 0;
    d->offset = 0;

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    d->errorText[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, d->errorText);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, d->headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::discardAnswer);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca = caFile();
    if (!ca.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    const HxProxy proxy = HxProxySetting::current().proxyForUrl(url);
    SetCurlProxy(easy, proxy);

    if (verb == "GET" || verb.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (verb == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        // Upload mode with the size given: an exact Content-Length, never
        // chunked framing; any verb other than PUT is named explicitly.
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::readBody);
        curl_easy_setopt(easy, CURLOPT_READDATA, d);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Impl::seekBody);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, d);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(d->length));
        // Bodies are whole parts in memory: larger sends mean fewer system
        // calls and callbacks per part.
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
        if (verb != "PUT")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION,
                     +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                         auto* self = static_cast<CWinInetHttpBase*>(user);
                         bool abort = self->m_abort.load()
                                      || (self->d->abortCheck && self->d->abortCheck());
                         return abort ? 1 : 0;
                     });

    if (curl_multi_add_handle(d->multi, easy) != CURLM_OK)
        return false;
    bool aborted = false;
    bool awaitingTaskRan = !d->awaitingAnswerTask || d->length == 0;
    int running = 1;
    while (running) {
        if (curl_multi_perform(d->multi, &running) != CURLM_OK)
            break;
        if (!running)
            break;
        if (shouldAbort()) {
            aborted = true;
            break;
        }
        if (!awaitingTaskRan) {
            // The body is on its way to the peer as a whole: the caller's work
            // overlaps the peer's handling of it instead of adding to it.
            curl_off_t sent = 0;
            if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
                sent >= static_cast<curl_off_t>(d->length)) {
                awaitingTaskRan = true;
                d->awaitingAnswerTask();
                continue;
            }
        }
        curl_multi_poll(d->multi, nullptr, 0, kPollIntervalMs, nullptr);
    }

    CURLcode result = CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(d->multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            result = message->data.result;
    }
    // Removing an unfinished transfer closes its connection; a finished one
    // leaves it in the cache for the next send.
    curl_multi_remove_handle(d->multi, easy);
    if (!aborted && isTlsFailure(result))
        logTlsFailure(result, d->errorText);
    else if (!aborted && result != CURLE_OK && !proxy.isDirect())
        logProxyFailure(proxy, result, d->errorText);
    if (aborted || result != CURLE_OK)
        return false;

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    d->status = static_cast<unsigned int>(status);
    return status > 0;
}

} // namespace http
} // namespace HxUtility
