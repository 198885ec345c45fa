/*
 * Performs one GET at a time by driving a libcurl multi handle in a loop, which lets another
 * thread interrupt the wait. get() sets up an easy handle, gathers the body and Retry-After
 * through callbacks and turns the outcome into an Answer. retryPauseMs() makes a waiting time of
 * that Answer, and pause() waits on the same multi handle, so abort() cuts either short. The abort
 * flag is not reset, so an aborted poller stays aborted.
 */
#include "pushpoller.h"

#include <QElapsedTimer>

#include <curl/curl.h>

#include "hx/hxproxy.h"
#include "hx/wininethttp.h"

namespace {

// Push answers are small; anything bigger is not ours.
constexpr qsizetype kBodyLimit = 4 * 1024 * 1024;
// Upper bound of one wait: even without a wake-up the loop looks at m_aborted again after a
// second.
constexpr int kPollSliceMs = 1000;

size_t collectBody(char* data, size_t size, size_t count, void* userData)
{
    auto* body = static_cast<QByteArray*>(userData);
    // A body of exactly kBodyLimit bytes still passes; the chunk that would go beyond it is not
    // stored.
    const size_t bytes = size * count;
    if (body->size() + static_cast<qsizetype>(bytes) > kBodyLimit)
        return 0; // ends the transfer with a write error
    body->append(data, static_cast<qsizetype>(bytes));
    return bytes;
}

size_t collectHeader(char* data, size_t size, size_t count, void* userData)
{
    auto* answer = static_cast<PushPoller::Answer*>(userData);
    const size_t bytes = size * count;
    // libcurl calls this once per header line, the status line included. Lines that give -1 leave
    // the stored value alone.
    const int seconds = PushPoller::parseRetryAfter(QByteArray(data, static_cast<qsizetype>(bytes)));
    if (seconds >= 0)
        answer->retryAfterSeconds = seconds;
    return bytes;
}

} // namespace

int PushPoller::parseRetryAfter(const QByteArray& headerLine)
{
    const int colon = headerLine.indexOf(':');
    if (colon < 0 || headerLine.left(colon).trimmed().toLower() != "retry-after")
        return -1;
    const QByteArray value = headerLine.mid(colon + 1).trimmed();
    bool ok = false;
    // "Retry-After: 7" with its line end is trimmed to "7" and gives 7, while a date fails the
    // conversion. toInt() would accept "+7", which the first-character test below turns away.
    const int seconds = value.toInt(&ok);
    // Digits only: a sign or blanks inside would not be delta-seconds.
    if (!ok || seconds < 0 || value.isEmpty() || value.front() < '0' || value.front() > '9')
        return -1;
    return seconds;
}

int PushPoller::retryPauseMs(const Answer& answer, int backoffMs)
{
    constexpr qint64 kShortestMs = 500;
    constexpr qint64 kLongestMs = 600 * 1000;
    if (!answer.transferred || answer.status != 503 || answer.retryAfterSeconds < 0)
        return backoffMs;
    // Multiplying by 1000LL widens to 64 bits, so a huge header value cannot overflow before it is
    // clamped. 0 gives 500 ms, 7 gives 7000 and 3600 gives 600000.
    return static_cast<int>(qBound(kShortestMs, answer.retryAfterSeconds * 1000LL, kLongestMs));
}

PushPoller::PushPoller(QByteArray caFile) : m_caFile(std::move(caFile)), m_multi(curl_multi_init()) {}

PushPoller::~PushPoller()
{
    if (m_multi)
        curl_multi_cleanup(m_multi);
}

void PushPoller::abort()
{
    // Set before the wake-up: a loop woken first could still read false and go back to waiting.
    m_aborted = true;
    if (m_multi)
        curl_multi_wakeup(m_multi);
}

void PushPoller::pause(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!m_aborted && timer.elapsed() < ms) {
        // A poll may return early, so the remainder is worked out anew each round. Time passes
        // between the two elapsed() calls, so it can reach 0; 1 ms is then asked for.
        const int left = ms - static_cast<int>(timer.elapsed());
        if (m_multi)
            curl_multi_poll(m_multi, nullptr, 0, left > 0 ? left : 1, nullptr);
    }
}

PushPoller::Answer PushPoller::get(const QByteArray& url, const QByteArray& authorization,
                                   long timeoutMs)
{
    Answer answer;
    CURL* easy = m_multi ? curl_easy_init() : nullptr;
    if (!easy) {
        answer.error = "no HTTP client";
        return answer;
    }
    curl_slist* headers = nullptr;
    if (!authorization.isEmpty())
        headers = curl_slist_append(headers, ("Authorization: " + authorization).constData());
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    // Keeps libcurl from using signals for time-outs, which would be unsuitable in a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as its own status, so the Authorization header is not carried to
    // another address.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (!m_caFile.isEmpty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, m_caFile.constData());
    const HxProxy proxy = HxProxySetting::current().proxyForUrl(url.toStdString());
    HxUtility::http::SetCurlProxy(easy, proxy);
    curl_multi_add_handle(m_multi, easy);

    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done && !m_aborted) {
        int running = 0;
        if (curl_multi_perform(m_multi, &running) != CURLM_OK)
            break;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                done = true;
            }
        }
        if (!done)
            curl_multi_poll(m_multi, nullptr, 0, kPollSliceMs, nullptr);
    }

    // Any HTTP status counts as transferred, 404 and 503 included; judging it is left to the
    // caller.
    if (done && result == CURLE_OK) {
        answer.transferred = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    } else if (done) {
        answer.error = errorText[0] ? QByteArray(errorText) : QByteArray(curl_easy_strerror(result));
        // Behind a proxy the reason names it: it may be the proxy that is down.
        if (!proxy.isDirect())
            answer.error = "through proxy [" + QByteArray::fromStdString(proxy.address()) + "]: " + answer.error;
    } else {
        answer.error = "aborted";
    }
    // libcurl does not copy the header list, so it is freed only after the handle that uses it.
    curl_multi_remove_handle(m_multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    return answer;
}
