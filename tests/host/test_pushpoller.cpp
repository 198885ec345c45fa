// The push poller's pause after a failed poll: a busy back end's Retry-After.
#include "pushpoller.h"

#include <gtest/gtest.h>

// The header name matches in any letter case and blanks around the number are skipped. A date, a
// sign, an empty value or another header gives -1, which keeps "no pause given" apart from a real
// 0.
TEST(PushPoller, RetryAfterIsReadAsDeltaSeconds)
{
    const struct {
        QByteArray line;
        int expected;
    } cases[] = {
        {"Retry-After: 7\r\n", 7},
        {"retry-after:0\r\n", 0},
        {"RETRY-AFTER:   120  \r\n", 120},
        {"Retry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n", -1},
        {"Retry-After: -3\r\n", -1},
        {"Retry-After: +3\r\n", -1},
        {"Retry-After:\r\n", -1},
        {"Retry-Afterx: 3\r\n", -1},
        {"Content-Length: 3\r\n", -1},
        {"HTTP/1.1 503 Service Unavailable\r\n", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PushPoller::parseRetryAfter(c.line), c.expected) << c.line.constData();
}

TEST(PushPoller, A503WithRetryAfterSetsThePauseAndNothingElseDoes)
{
    const auto answer = [](bool transferred, long status, int retryAfter) {
        PushPoller::Answer a;
        a.transferred = transferred;
        a.status = status;
        a.retryAfterSeconds = retryAfter;
        return a;
    };
    // The 1000 ms passed in is the ordinary pause. With status 503, 7 s becomes 7000 ms, 0 is
    // raised to 500 ms and 100000 s is cut to 600000 ms. Another status, a missing header or a
    // failed transfer keeps the ordinary pause.
    const struct {
        PushPoller::Answer answer;
        int expectedMs;
    } cases[] = {
        {answer(true, 503, 7), 7000},
        {answer(true, 503, 0), 500},
        {answer(true, 503, 100000), 600000},
        {answer(true, 503, -1), 1000},
        {answer(true, 500, 7), 1000},
        {answer(true, 403, 7), 1000},
        {answer(false, 0, -1), 1000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PushPoller::retryPauseMs(c.answer, 1000), c.expectedMs)
            << c.answer.status << " " << c.answer.retryAfterSeconds;
}
