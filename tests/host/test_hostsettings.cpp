// The settings check at the host's start: addresses that cannot work stop the
// start with one line naming the variable.
#include "hostsettings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A variable set by any row of the table below has to be listed here, or its value would stay in
// the environment for the rows and tests after it.
const char* const kVariables[] = {"ZENTU_COLLECT_LOG_API", "ZENTU_COLLECT_UPLOAD_HOST",
                                  "ZENTU_COLLECT_DOWNLOAD_HOST", "ZENTU_COLLECT_STORAGE_SCHEME",
                                  "ZENTU_COLLECT_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy"};

// Unsets the variables instead of emptying them, so the check meets them as absent and the shell
// that starts the tests cannot change a result.
void clearSettings()
{
    for (const char* name : kVariables)
        unsetenv(name);
}

} // namespace

TEST(HostSettings, BuiltInDefaultsPass)
{
    clearSettings();
    QString error;
    EXPECT_TRUE(HostSettings::check(&error)) << error.toStdString();
}

TEST(HostSettings, Table)
{
    // The rules differ by variable. An address without a scheme is refused for
    // ZENTU_COLLECT_LOG_API but is the required form for the storage hosts, and https_proxy takes
    // it while ZENTU_COLLECT_PROXY does not. Port 70000 is above the highest port, 65535, and the
    // storage scheme is matched in lower case only. The proxy lines leave the refused value out,
    // unlike the others.
    const struct {
        const char* name;
        const char* value;
        const char* error; // empty: accepted
    } cases[] = {
        {"ZENTU_COLLECT_LOG_API", "http://10.213.0.1:18080", ""},
        {"ZENTU_COLLECT_LOG_API", "https://[fd00::1]:443/base", ""},
        {"ZENTU_COLLECT_LOG_API", "127.0.0.1:18080",
         "ZENTU_COLLECT_LOG_API is not a URL with a scheme and a host (http://host:port): \"127.0.0.1:18080\""},
        {"ZENTU_COLLECT_LOG_API", "ftp://h:1",
         "ZENTU_COLLECT_LOG_API is not a URL with a scheme and a host (http://host:port): \"ftp://h:1\""},
        {"ZENTU_COLLECT_LOG_API", "http://",
         "ZENTU_COLLECT_LOG_API is not a URL with a scheme and a host (http://host:port): \"http://\""},
        {"ZENTU_COLLECT_UPLOAD_HOST", "10.213.0.1:18081", ""},
        {"ZENTU_COLLECT_UPLOAD_HOST", "[fd00::1]:18081", ""},
        {"ZENTU_COLLECT_UPLOAD_HOST", "storage.example", ""},
        {"ZENTU_COLLECT_UPLOAD_HOST", "http://h:1",
         "ZENTU_COLLECT_UPLOAD_HOST is not a storage address host:port (no scheme, no path): \"http://h:1\""},
        {"ZENTU_COLLECT_DOWNLOAD_HOST", "h:port",
         "ZENTU_COLLECT_DOWNLOAD_HOST is not a storage address host:port (no scheme, no path): \"h:port\""},
        {"ZENTU_COLLECT_DOWNLOAD_HOST", "h:70000",
         "ZENTU_COLLECT_DOWNLOAD_HOST is not a storage address host:port (no scheme, no path): \"h:70000\""},
        {"ZENTU_COLLECT_DOWNLOAD_HOST", "h/x",
         "ZENTU_COLLECT_DOWNLOAD_HOST is not a storage address host:port (no scheme, no path): \"h/x\""},
        {"ZENTU_COLLECT_STORAGE_SCHEME", "https", ""},
        {"ZENTU_COLLECT_STORAGE_SCHEME", "HTTPS", "ZENTU_COLLECT_STORAGE_SCHEME is not http or https: \"HTTPS\""},
        {"ZENTU_COLLECT_PROXY", "http://u:p@10.213.0.1:3128", ""},
        {"ZENTU_COLLECT_PROXY", "10.213.0.1:3128",
         "ZENTU_COLLECT_PROXY is not a URL with a scheme and a host (http://host:port)"},
        {"https_proxy", "10.213.0.1:3128", ""},
        {"https_proxy", "socks5://h:1", "https_proxy names a proxy scheme other than http"},
    };
    for (const auto& c : cases) {
        clearSettings();
        setenv(c.name, c.value, 1);
        QString error;
        const bool ok = HostSettings::check(&error);
        // The expected result comes from the error column: an empty text means the value must be
        // accepted.
        EXPECT_EQ(ok, *c.error == '\0') << c.name << "=" << c.value << ": " << error.toStdString();
        // Compares accepted rows too, so a passing check must leave the error text empty.
        EXPECT_EQ(error.toStdString(), c.error) << c.name << "=" << c.value;
    }
    // The environment belongs to the whole process, so the last row's value must not reach tests
    // that run later.
    clearSettings();
}
