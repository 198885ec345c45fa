// The parsing of what clients send, and of login tickets, without a server.
#include "base/crypto.h"
#include "protocol/requestdata.h"
#include "base/textutil.h"
#include "protocol/tickets.h"

#include <gtest/gtest.h>

using namespace zb;

// Runs a table of request bodies through parseTaskInfoData. The uid may come as a JSON string or a
// JSON number and ends up as decimal text in one form, so "007" is read as "7". The range is that
// of an unsigned 64-bit integer: 18446744073709551615 (2^64 - 1) passes in both spellings without
// losing digits, and one more is refused.
TEST(RequestData, TaskInfoUidIsDigitsAsTextOrNumber)
{
    struct Case {
        const char* data;
        bool ok;
        // Compared only when ok is true; the refused rows leave it empty.
        const char* uid;
    };
    const Case cases[] = {
        {R"({"uid":"12345"})", true, "12345"},
        {R"({"uid":12345})", true, "12345"},
        {R"({"uid":"18446744073709551615"})", true, "18446744073709551615"},
        {R"({"uid":18446744073709551615})", true, "18446744073709551615"},
        {R"({"uid":"007"})", true, "7"},
        {R"({"uid":"18446744073709551616"})", false, ""},
        {R"({"uid":"-1"})", false, ""},
        {R"({"uid":-1})", false, ""},
        {R"({"uid":1.5})", false, ""},
        {R"({"uid":"12a"})", false, ""},
        {R"({"uid":""})", false, ""},
        {R"({"uid":null})", false, ""},
        {R"({"user":"1"})", false, ""},
        {R"(["uid"])", false, ""},
        {R"({"uid":"1")", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // Fresh for every row, so a uid or error text left by an earlier row cannot satisfy the
        // checks of this one.
        TaskInfoRequest request;
        std::string error;
        EXPECT_EQ(parseTaskInfoData(c.data, &request, &error), c.ok) << c.data;
        if (c.ok)
            EXPECT_EQ(request.uid, c.uid) << c.data;
        else
            EXPECT_FALSE(error.empty()) << c.data;
    }
}

TEST(RequestData, TokenFileNameMustBeAnObjectName)
{
    struct Case {
        const char* data;
        bool ok;
    };
    const Case cases[] = {
        {R"({"fileName":"12345_task_20240101.7z"})", true},
        {R"({"fileName":"a..b"})", true},
        {R"({"fileName":"../x"})", false},
        {R"({"fileName":"a/b"})", false},
        {R"({"fileName":".."})", false},
        {R"({"fileName":"."})", false},
        {R"({"fileName":""})", false},
        {R"({"fileName":"a b"})", false},
        {R"({"fileName":"\u00e4.7z"})", false},
        {R"({"fileName":7})", false},
        {R"({})", false},
    };
    for (const Case& c : cases) {
        TokenRequest request;
        std::string error;
        EXPECT_EQ(parseTokenData(c.data, &request, &error), c.ok) << c.data;
    }
    TokenRequest request;
    std::string error;
    // Both names consist of a permitted letter, so length alone decides: 200 characters are the
    // most a name may have.
    EXPECT_FALSE(parseTokenData("{\"fileName\":\"" + std::string(201, 'a') + "\"}", &request, &error));
    EXPECT_TRUE(parseTokenData("{\"fileName\":\"" + std::string(200, 'a') + "\"}", &request, &error));
}

TEST(RequestData, ReportNeedsEveryMember)
{
    ReportRequest r;
    std::string error;
    // An assertion rather than an expectation, since the member checks below mean nothing if the
    // parse failed. The logId arrives as the text "77" and is stored as a number.
    ASSERT_TRUE(parseReportData(R"({"uid":"12345","url":"http://h/a.7z","logId":"77","file":"a.7z"})", &r, &error))
        << error;
    EXPECT_EQ(r.uid, "12345");
    EXPECT_EQ(r.url, "http://h/a.7z");
    EXPECT_EQ(r.logId, 77);
    EXPECT_EQ(r.file, "a.7z");

    // Each body is the valid one above with a single thing wrong, so a refusal can be traced to
    // one member. The last logId is 2^63, one more than a signed 64-bit integer holds.
    const char* bad[] = {
        R"({"url":"http://h/a.7z","logId":"77","file":"a.7z"})",
        R"({"uid":"12345","logId":"77","file":"a.7z"})",
        R"({"uid":"12345","url":"","logId":"77","file":"a.7z"})",
        R"({"uid":"12345","url":"http://h/a.7z","file":"a.7z"})",
        R"({"uid":"12345","url":"http://h/a.7z","logId":"x7","file":"a.7z"})",
        R"({"uid":"12345","url":"http://h/a.7z","logId":"77"})",
        R"({"uid":"12345","url":5,"logId":"77","file":"a.7z"})",
        R"({"uid":"12345","url":"http://h/a.7z","logId":"9223372036854775808","file":"a.7z"})",
    };
    for (const char* data : bad)
        EXPECT_FALSE(parseReportData(data, &r, &error)) << data;
}

TEST(RequestData, FailTakesReasonAndNumericLogId)
{
    FailRequest f;
    std::string error;
    ASSERT_TRUE(parseFailData(R"({"reason":"压缩失败","logId":123})", &f, &error)) << error;
    EXPECT_EQ(f.reason, "压缩失败");
    EXPECT_EQ(f.logId, 123);
    // An empty reason is accepted, but the member itself must be there and be a string, as the
    // last two checks show. The logId may be text or a number, though not negative.
    EXPECT_TRUE(parseFailData(R"({"reason":"","logId":"123"})", &f, &error));
    EXPECT_FALSE(parseFailData(R"({"reason":"x","logId":"abc"})", &f, &error));
    EXPECT_FALSE(parseFailData(R"({"reason":"x","logId":-3})", &f, &error));
    EXPECT_FALSE(parseFailData(R"({"reason":1,"logId":3})", &f, &error));
    EXPECT_FALSE(parseFailData(R"({"logId":3})", &f, &error));
}

TEST(RequestData, OversizedAndDeeplyNestedDataIsRefusedBeforeParsing)
{
    TaskInfoRequest request;
    std::string error;
    // Valid JSON with a good uid; the padding alone takes it past kMaxDataBytes, so size is the
    // only ground for refusal.
    const std::string longData = "{\"uid\":\"1\",\"pad\":\"" + std::string(kMaxDataBytes, 'x') + "\"}";
    EXPECT_FALSE(parseTaskInfoData(longData, &request, &error));
    EXPECT_EQ(error, "text too long");
    // 4000 characters, 2000 levels deep. The exact error text shows that the nesting check refused
    // it, not the length check or the JSON parser.
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    EXPECT_FALSE(parseTaskInfoData(deep, &request, &error));
    EXPECT_EQ(error, "JSON nested too deeply");
    // Brackets inside strings do not count. Here the outer object, the array and the inner object
    // make 3; in the next case the escaped quote must not end the string, or the four brackets
    // after it would be counted.
    EXPECT_EQ(jsonNestingDepth(R"({"a":"[[[[","b":[{}]})"), 3);
    EXPECT_EQ(jsonNestingDepth(R"({"a":"\"[[[["})"), 1);
}

TEST(RequestData, CompleteBodyPartCount)
{
    int64_t count = 0;
    std::string error;
    EXPECT_TRUE(parseCompleteBody(R"({"partcount":3})", &count, &error));
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(parseCompleteBody(R"({"partcount":"2"})", &count, &error));
    EXPECT_EQ(count, 2);
    // Besides values that are not positive whole numbers, a form-style body and a count of 1000001
    // are refused, so the count has an upper limit too.
    for (const char* bad : {R"({"partcount":0})", R"({"partcount":-1})", R"({"partcount":1.5})",
                            R"({"partcount":"x"})", R"({})", "partcount=3", R"({"partcount":1000001})"})
        EXPECT_FALSE(parseCompleteBody(bad, &count, &error)) << bad;
}

TEST(RequestData, FileDescriptions)
{
    std::string error;
    // The keys of "file" are the names and their values are not restricted to one type: "" and 1
    // both pass, as does an empty object. The list itself must have at least one entry.
    EXPECT_TRUE(validateFileDescriptions(R"([{"type":"log","file":{"zentu.log":""}}])", &error)) << error;
    EXPECT_TRUE(validateFileDescriptions(R"([{"type":"dump","file":{}},{"type":"absolute","file":{"%TEMP%\\a":1}}])",
                                         &error))
        << error;
    const char* bad[] = {
        "[]", "{}", R"([{"type":"log"}])", R"([{"file":{}}])", R"([{"type":"","file":{}}])",
        R"([{"type":"log","file":[]}])", R"([{"type":3,"file":{}}])", R"(["log"])", "not json",
    };
    for (const char* text : bad)
        EXPECT_FALSE(validateFileDescriptions(text, &error)) << text;
}

TEST(RequestData, ObjectNames)
{
    for (const char* ok : {"a", "a.7z", "12345_T1_20240101120000.7z", "A-b_c.d", "..a", "a.."})
        EXPECT_TRUE(isValidObjectName(ok)) << ok;
    for (const char* bad : {"", ".", "..", "a/b", "/a", "a\\b", "a b", "a%2Fb", "a\n", "ä"})
        EXPECT_FALSE(isValidObjectName(bad)) << bad;
}

TEST(RequestData, TaskIdsAcceptAnyTextButEmptyOrBrokenUtf8)
{
    // Unlike object names, task ids may hold slashes, spaces and shell characters, so code that
    // takes an accepted id must not treat it as a file name.
    EXPECT_TRUE(isAcceptableTaskId("../x"));
    EXPECT_TRUE(isAcceptableTaskId("任务 1;rm -rf /"));
    EXPECT_FALSE(isAcceptableTaskId(""));
    // The explicit length keeps the NUL byte; built from the literal alone, the string would end
    // after "a" and the case would test nothing.
    EXPECT_FALSE(isAcceptableTaskId(std::string("a\0b", 3)));
    EXPECT_FALSE(isAcceptableTaskId("\xff\xfe"));
    EXPECT_FALSE(isAcceptableTaskId(std::string(257, 'a')));
}

TEST(Tickets, SignedTicketsVerifyAndEverythingElseIsRefused)
{
    const std::string key(32, '\x11');
    const std::string other(32, '\x22');
    // A fixed clock, passed to verifyTicket as an argument, keeps the results independent of when
    // the test runs.
    const int64_t now = 1700000000;
    const std::string good = makeTicket(key, "12345", now + 600);
    std::string uid;
    EXPECT_EQ(verifyTicket(key, good, now, 600, &uid), TicketCheck::Ok);
    EXPECT_EQ(uid, "12345");

    // Upper-case hex is the same signature.
    std::string upper = good;
    // The signature is what follows the last dot, so only its hex digits change case.
    for (size_t i = upper.rfind('.') + 1; i < upper.size(); ++i)
        upper[i] = static_cast<char>(toupper(upper[i]));
    EXPECT_EQ(verifyTicket(key, upper, now, 600, &uid), TicketCheck::Ok);

    EXPECT_EQ(verifyTicket(other, good, now, 600, &uid), TicketCheck::BadSignature);
    // The expiry second itself no longer counts: a ticket that expires at now is already expired.
    EXPECT_EQ(verifyTicket(key, makeTicket(key, "12345", now), now, 600, &uid), TicketCheck::Expired);
    // The uid or expiry changed after signing.
    std::string forged = good;
    forged[0] = '2';
    EXPECT_EQ(verifyTicket(key, forged, now, 600, &uid), TicketCheck::BadSignature);
    // Shape is judged before the signature: "a.1." with 64 zeros has a signature of the right
    // length but a uid that is not digits, and it is reported as Malformed, not BadSignature.
    for (const std::string& bad : {std::string(""), std::string("12345"), std::string("12345.99"),
                                   std::string("a.1.") + std::string(64, '0'), std::string("1.2.zz"),
                                   std::string("1.2.") + std::string(62, '0'), good + ".x", std::string(200, '1')})
        EXPECT_EQ(verifyTicket(key, bad, now, 600, &uid), TicketCheck::Malformed) << bad;
}

TEST(Tickets, LifetimeBoundAndUserZero)
{
    const std::string key(32, '\x11');
    const int64_t now = 1700000000;
    // The tickets are signed with the right key, so only lifetime and uid decide. With a maximum
    // of 600, an expiry of 600 plus kTicketClockSkewSeconds ahead still passes and one second more
    // is TooLong. A uid of zero is refused however it is written, "0" or "00".
    const struct {
        std::string uid;
        // Seconds after now, not an absolute time.
        int64_t expiresIn;
        int64_t maxLifetime;
        TicketCheck expected;
    } cases[] = {
        {"7", 600 + kTicketClockSkewSeconds, 600, TicketCheck::Ok},
        {"7", 601 + kTicketClockSkewSeconds, 600, TicketCheck::TooLong},
        {"7", 10LL * 365 * 86400, 600, TicketCheck::TooLong},
        {"7", 3600, 3600, TicketCheck::Ok},
        {"0", 600, 600, TicketCheck::NoUser},
        {"00", 600, 600, TicketCheck::NoUser},
        {"18446744073709551615", 600, 600, TicketCheck::Ok},
    };
    for (const auto& c : cases) {
        std::string uid;
        EXPECT_EQ(verifyTicket(key, makeTicket(key, c.uid, now + c.expiresIn), now, c.maxLifetime, &uid), c.expected)
            << c.uid << " " << c.expiresIn;
    }
}

TEST(Tickets, KnownAnswer)
{
    // Computed independently (Python's hmac) with the 32 key bytes
    // 0x00..0x1f over "12345.1700000600".
    std::string key;
    // Appended byte by byte because the first key byte is 0, which would end a C string at once.
    for (int i = 0; i < 32; ++i)
        key.push_back(static_cast<char>(i));
    // Pins the format: uid, expiry and 64 lower-case hex digits, joined by dots. Signing and
    // verifying with this code alone would still agree if both sides changed together; the fixed
    // text would not.
    EXPECT_EQ(makeTicket(key, "12345", 1700000600),
              "12345.1700000600.70eff3b90a3381e75bf8db210882fe34afb099e218001042e949f526e12705f7");
}
