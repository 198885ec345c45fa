// The part client goes through the host's one proxy setting: absolute-form
// requests to the proxy, Basic credentials from the setting, and a failure
// that names the proxy. The "far" host is never reached: every byte goes to
// the proxy, a scripted server on 127.0.0.1.
#include "hx/hxproxy.h"
#include "hx/wininethttp.h"
#include "closedport.h"
#include "proxysettingscope.h"
#include "logcapture.h"
#include "scriptedserver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using HxUtility::http::CWinInetHttpBase;

namespace {

const char kFarUrl[] = "http://far.invalid:18081/obj.7z?partnumber=0&uploadid=u1";

bool sendPart(CWinInetHttpBase& http, const std::string& body)
{
    http.SetConfig(0);
    http.Open();
    const bool sent = http.SendRequest(kFarUrl, "Authorization:tok\r\n", body.data(), body.size(), "PUT");
    http.Close();
    return sent;
}

} // namespace

TEST(PartClientProxy, APartGoesToTheProxyInAbsoluteFormWithBasicCredentials)
{
    ScriptedServer proxy;
    ScriptedAnswer ok;
    proxy.script({"PUT", "*", ""}, {ok});
    ProxySettingScope scope("http://alice:s%40cret@" + proxy.host());
    CWinInetHttpBase http;
    const std::string body(300000, 'p');
    ASSERT_TRUE(sendPart(http, body));
    EXPECT_EQ(http.GetStatusCode(), 200u);
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rawHead.substr(0, requests[0].rawHead.find("\r\n")),
              std::string("PUT ") + kFarUrl + " HTTP/1.1");
    // base64("alice:s@cret")
    EXPECT_EQ(requests[0].header("Proxy-Authorization"), "Basic YWxpY2U6c0BjcmV0");
    EXPECT_EQ(requests[0].header("Authorization"), "tok");
    EXPECT_EQ(requests[0].body, body);
}

TEST(PartClientProxy, AProxyThatIsDownFailsThePartAndTheLogNamesIt)
{
    const int port = closedPort();
    ProxySettingScope scope("http://bob:hidden@127.0.0.1:" + std::to_string(port));
    LogCapture log;
    CWinInetHttpBase http;
    EXPECT_FALSE(sendPart(http, "x"));
    EXPECT_EQ(http.GetStatusCode(), 0u);
    const QString expected = QStringLiteral("request through proxy [http://127.0.0.1:%1] failed: ").arg(port);
    EXPECT_TRUE(log.containsSubstring(expected)) << log.texts().join('\n').toStdString();
    EXPECT_FALSE(log.containsSubstring("hidden"));
}

TEST(PartClientProxy, CurlsOwnReadingOfTheProxyVariablesIsOff)
{
    ScriptedServer proxy;
    ScriptedServer target;
    ScriptedAnswer ok;
    target.script({"PUT", "*", ""}, {ok});
    // The host's setting says direct (as after its start without proxy
    // variables); a variable that curl would read by itself must not count.
    HxProxySetting::setCurrent(HxProxySetting());
    setenv("http_proxy", ("http://" + proxy.host()).c_str(), 1);
    CWinInetHttpBase http;
    http.SetConfig(0);
    http.Open();
    const std::string body = "direct";
    EXPECT_TRUE(http.SendRequest("http://" + target.host() + "/obj", "", body.data(), body.size(), "PUT"));
    http.Close();
    unsetenv("http_proxy");
    HxProxySetting::setCurrent(HxProxySetting::fromEnvironment());
    EXPECT_EQ(target.requestCount(), 1u);
    EXPECT_EQ(proxy.requestCount(), 0u);
}
