// The facility's session ticket: one ticket kept a minute, long before it expires.
#include "sessionticket.h"

#include <gtest/gtest.h>

TEST(SessionTicket, KeptForAMinuteThenSignedAnew)
{
    qint64 now = 1000;
    int signedCount = 0;
    bool secretReadable = false;
    SessionTicket ticket(
        [&] { return secretReadable ? "t" + QByteArray::number(++signedCount) + "@" + QByteArray::number(now) : QByteArray(); },
        [&] { return now; });

    // No secret yet: nothing to send, and the next request asks again.
    EXPECT_EQ(ticket.current(), QByteArray());
    secretReadable = true;
    const struct {
        qint64 at;
        QByteArray expected;
    } steps[] = {
        {1000, "t1@1000"},
        {1059, "t1@1000"},
        {1060, "t2@1060"}, // 540 s of its 600 left, and a replaced secret is used from now on
        {1119, "t2@1060"},
        {5000, "t3@5000"}, // long after its expiry (a suspended machine)
    };
    for (const auto& step : steps) {
        now = step.at;
        EXPECT_EQ(ticket.current(), step.expected) << step.at;
    }
    EXPECT_EQ(signedCount, 3);
}
