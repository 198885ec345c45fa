#pragma once

// One blocking HTTP GET at a time for the push long-poll, which another
// thread can abort at once (a long-poll may wait half a minute for a message;
// shutting down must not).

#include <QByteArray>

#include <atomic>

typedef void CURLM;

class PushPoller {
public:
    struct Answer {
        bool transferred = false; // an HTTP answer came back
        long status = 0;
        QByteArray body;
        QByteArray error; // transport error text when nothing came back
        int retryAfterSeconds = -1; // the answer's Retry-After in seconds; -1: none
    };

    // "Retry-After: 7" as 7; a date or anything else as -1.
    static int parseRetryAfter(const QByteArray& headerLine);
    // The pause before the next poll after a failed one: a 503 with
    // Retry-After is taken at its word (0.5 s to 10 min), anything else
    // waits `backoffMs`.
    static int retryPauseMs(const Answer& answer, int backoffMs);

    // `caFile`: CA certificates for https peers (empty: the system store).
    explicit PushPoller(QByteArray caFile = {});
    ~PushPoller();
    PushPoller(const PushPoller&) = delete;
    PushPoller& operator=(const PushPoller&) = delete;

    // GET `url` with the header "Authorization: <authorization>" (when not
    // empty); gives up after `timeoutMs` or when aborted.
    Answer get(const QByteArray& url, const QByteArray& authorization, long timeoutMs);

    // Pauses up to `ms`; returns early when aborted.
    void pause(int ms);

    // Ends the transfer or pause in progress and every later one. Any thread.
    void abort();
    bool aborted() const { return m_aborted.load(); }

private:
    const QByteArray m_caFile;
    CURLM* m_multi;
    std::atomic<bool> m_aborted{false};
};
