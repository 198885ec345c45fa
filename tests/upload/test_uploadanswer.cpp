// The readers of the token and storage answers on their own: what they take
// from a hostile or broken body, and what of a token may reach the log.

#include <gtest/gtest.h>

#include "upload/uploadanswer.h"
#include "uploadtestutil.h"

namespace {

using namespace UploadAnswer;

// The token that tokenInAnswer finds is what bodyForLog takes out, so both readers have to agree
// on each body. Removal has to repeat until nothing is left: "SESECRETCRET" becomes "SECRET" after
// one pass and empty after the second, and "aaabbb" goes to "aabb", "ab" and then empty. In the
// last case tokenInAnswer gives an empty string, so the number 12345 is emptied by its member name
// alone.
TEST(UploadAnswer, TokenNeverReachesTheLogTextOfItsAnswer)
{
    const struct {
        const char* body;
        const char* token;
        const char* logged;
    } cases[] = {
        {R"({"data":{"code":1,"token":{"token":"SECRET","expire":600}}})", "SECRET",
         R"({"data":{"code":1,"token":{"token":"","expire":600}}})"},
        // Elsewhere in the body, also where one removal would join two halves.
        {R"({"data":{"code":1,"token":{"token":"SECRET"}},"x":"SESECRETCRET"})", "SECRET",
         R"({"data":{"code":1,"token":{"token":""}},"x":""})"},
        {R"({"data":{"code":1,"token":{"token":"ab"}},"x":"aaabbb"})", "ab",
         R"({"data":{"code":1,"token":{"token":""}},"x":""})"},
        // A scalar "token" member anywhere is emptied.
        {R"({"token":12345,"data":{"code":0}})", "", R"({"token":"","data":{"code":0}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(tokenInAnswer(c.body), QString::fromUtf8(c.token));
        EXPECT_EQ(bodyForLog(c.body, tokenInAnswer(c.body)), QString::fromUtf8(c.logged));
    }
}

// The code counts as success both as the number 1 and as the string "1", but the token has to sit
// in a nested object. A token with a line break is Unusable: the value is sent as a request
// header, where a CR LF would begin another header. On each result but Ok the output stays empty.
TEST(UploadAnswer, TokenAnswers)
{
    const struct {
        const char* body;
        TokenResult result;
        const char* token;
    } cases[] = {
        {R"({"data":{"code":1,"token":{"token":"T-1"}}})", TokenResult::Ok, "T-1"},
        {R"({"data":{"code":"1","token":{"token":"T-1"}}})", TokenResult::Ok, "T-1"},
        {R"({"data":{"code":0,"token":{"token":"T-1"}}})", TokenResult::NoToken, ""},
        {R"({"data":{"code":1,"token":"T-1"}})", TokenResult::NoToken, ""},
        {R"({"data":{"code":1,"token":{"token":"T\r\nX: 1"}}})", TokenResult::Unusable, ""},
        {R"({"data":{"code":1,"token":{"tok)", TokenResult::NotJson, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        QString token;
        EXPECT_EQ(readToken(c.body, &token), c.result);
        EXPECT_EQ(token, QString::fromUtf8(c.token));
    }
}

// The answer names the last stored part, so 4 gives 5. A missing, negative or too large number
// restarts at part 0; 2147483647 is refused because adding one would overflow an int.
TEST(UploadAnswer, LastPartAnswersGiveThePartToSendNext)
{
    const struct {
        const char* body;
        bool read;
        int next;
    } cases[] = {
        {R"({"partnumber":"4"})", true, 5},
        {R"({"partnumber":4})", true, 5},
        {R"({})", true, 0},
        {R"({"partnumber":"-1"})", true, 0},
        {R"({"partnumber":"2147483646"})", true, 2147483647},
        {R"({"partnumber":"2147483647"})", true, 0},
        {R"({"partnumber":"99999999999"})", true, 0},
        {R"([1])", false, -1},
        {"partnumber=4", false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A body that is no JSON object has to leave this -1 untouched.
        int next = -1;
        EXPECT_EQ(readLastPart(c.body, &next), c.read);
        EXPECT_EQ(next, c.next);
    }
}

} // namespace
