// The facility's session ticket: one ticket kept, renewed before it expires.
#include "sessionticket.h"

#include <gtest/gtest.h>

TEST(SessionTicket, KeptUntilAThirdOfItsLifeIsLeftThenRenewed)
{
    qint64 now = 1000;
    int signedCount = 0;
    bool secretReadable = false;
    SessionTicket ticket(
        [&] { return secretReadable ? "t" + QByteArray::number(++signedCount) + "@" + QByteArray::number(now) : QByteArray(); },
        600, [&] { return now; });

    // No secret yet: nothing to send, and the next request asks again.
    EXPECT_EQ(ticket.current(), QByteArray());
    secretReadable = true;
    const struct {
        qint64 at;
        QByteArray expected;
    } steps[] = {
        {1000, "t1@1000"},
        {1399, "t1@1000"}, // 201 s left: still good
        {1400, "t2@1400"}, // 200 s left: renewed
        {1799, "t2@1400"},
        {5000, "t3@5000"}, // long after its expiry (a suspended machine)
    };
    for (const auto& step : steps) {
        now = step.at;
        EXPECT_EQ(ticket.current(), step.expected) << step.at;
    }
    EXPECT_EQ(signedCount, 3);
}
