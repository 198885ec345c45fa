// The host's one proxy setting: which variable wins, what parses, which
// requests go direct, and that the log's description holds no password.
#include "hx/hxproxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

const char* const kVariables[] = {"ZENTU_COLLECT_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy",
                                  "HTTP_PROXY", "no_proxy", "NO_PROXY"};

// Sets exactly the given variables for one test and restores a clean
// environment afterwards.
class ProxyEnvironment : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        for (const char* name : kVariables)
            unsetenv(name);
    }
};

} // namespace

TEST(ProxyParse, Table)
{
    const struct {
        const char* text;
        bool requireScheme;
        bool ok;
        const char* host;
        int port;
        const char* user;
        const char* password;
    } cases[] = {
        {"http://10.213.0.1:3128", true, true, "10.213.0.1", 3128, "", ""},
        {"http://proxy.example", true, true, "proxy.example", 1080, "", ""},
        {"http://u%40x:p%3Aw@h:8080/", true, true, "h", 8080, "u@x", "p:w"},
        {"http://[fd00::1]:3128", true, true, "fd00::1", 3128, "", ""},
        {"h:3128", false, true, "h", 3128, "", ""},
        {"h:3128", true, false, "", 0, "", ""},
        {"socks5://h:1080", true, false, "", 0, "", ""},
        {"https://h:443", false, false, "", 0, "", ""},
        {"http://h:3128/path", true, false, "", 0, "", ""},
        {"http://h:3128?x=1", true, false, "", 0, "", ""},
        {"http://", true, false, "", 0, "", ""},
        {"http://h :1", true, false, "", 0, "", ""},
        {"http://h:99999", true, false, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        HxProxy proxy;
        std::string error;
        EXPECT_EQ(HxProxySetting::parse(c.text, c.requireScheme, &proxy, &error), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(proxy.host, c.host) << c.text;
        EXPECT_EQ(proxy.port, c.port) << c.text;
        EXPECT_EQ(proxy.user, c.user) << c.text;
        EXPECT_EQ(proxy.password, c.password) << c.text;
    }
}

TEST(ProxyParse, AddressHasNoCredentials)
{
    HxProxy proxy;
    std::string error;
    ASSERT_TRUE(HxProxySetting::parse("http://user:secret@[fd00::1]:3128", true, &proxy, &error));
    EXPECT_EQ(proxy.address(), "http://[fd00::1]:3128");
    EXPECT_EQ(HxProxy().address(), "");
}

TEST_F(ProxyEnvironment, OwnSettingServesEveryRequestAndWinsOverTheUsualVariables)
{
    setenv("ZENTU_COLLECT_PROXY", "http://user:secret@10.213.0.1:3128", 1);
    setenv("https_proxy", "http://other:1", 1);
    setenv("no_proxy", "*", 1);
    const HxProxySetting setting = HxProxySetting::fromEnvironment();
    ASSERT_EQ(setting.error(), "");
    for (const char* url : {"https://api.example/1.0/x", "http://127.0.0.1:1/", "http://[::1]:2/"}) {
        const HxProxy proxy = setting.proxyForUrl(url);
        EXPECT_EQ(proxy.address(), "http://10.213.0.1:3128") << url;
        EXPECT_EQ(proxy.user, "user");
        EXPECT_EQ(proxy.password, "secret");
    }
    EXPECT_EQ(setting.describe(), "http://10.213.0.1:3128 (with credentials) for every request (ZENTU_COLLECT_PROXY)");
    EXPECT_EQ(setting.describe().find("secret"), std::string::npos);
}

TEST_F(ProxyEnvironment, UsualVariablesBySchemeWithNoProxy)
{
    setenv("HTTPS_PROXY", "ps:3128", 1);
    setenv("http_proxy", "http://p:8080", 1);
    setenv("HTTP_PROXY", "http://ignored:1", 1);
    setenv("NO_PROXY", "localhost, .inside.example,10.0.0.7,[::1]", 1);
    const HxProxySetting setting = HxProxySetting::fromEnvironment();
    ASSERT_EQ(setting.error(), "");
    const struct {
        const char* url;
        const char* expected;
    } cases[] = {
        {"https://api.example/x", "http://ps:3128"},
        {"http://api.example/x", "http://p:8080"},
        {"http://LOCALHOST:1/", ""},
        {"https://a.inside.example/", ""},
        {"https://inside.example/", ""},
        {"https://notinside.example/", "http://ps:3128"},
        {"http://10.0.0.7:9/", ""},
        {"http://10.0.0.70:9/", "http://p:8080"},
        {"http://[::1]:9/", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(setting.proxyForUrl(c.url).address(), c.expected) << c.url;
    EXPECT_EQ(setting.describe(), "http://ps:3128 for https (https_proxy), http://p:8080 for http (http_proxy), "
                                  "direct to localhost,inside.example,10.0.0.7,::1 (no_proxy)");
}

TEST_F(ProxyEnvironment, NothingSetIsDirect)
{
    const HxProxySetting setting = HxProxySetting::fromEnvironment();
    EXPECT_EQ(setting.error(), "");
    EXPECT_TRUE(setting.proxyForUrl("https://api.example/").isDirect());
    EXPECT_EQ(setting.describe(), "none");
}

TEST_F(ProxyEnvironment, AValueThatDoesNotParseNamesItsVariableNotItsValue)
{
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"ZENTU_COLLECT_PROXY", "10.213.0.1:3128"},
        {"ZENTU_COLLECT_PROXY", "socks5://u:hidden@h:1"},
        {"https_proxy", "https://u:hidden@h:1"},
        {"http_proxy", "http://u:hidden@h:1/x"},
    };
    for (const auto& c : cases) {
        clear();
        setenv(c.name, c.value, 1);
        const HxProxySetting setting = HxProxySetting::fromEnvironment();
        EXPECT_EQ(setting.error().rfind(std::string(c.name) + " ", 0), 0u) << setting.error();
        EXPECT_EQ(setting.error().find("hidden"), std::string::npos) << setting.error();
        EXPECT_TRUE(setting.proxyForUrl("https://api.example/").isDirect());
    }
}
