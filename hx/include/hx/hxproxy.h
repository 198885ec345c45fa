#pragma once

// The one proxy setting of the host's HTTP clients (the asynchronous facility,
// the part client and the host's push long-poll), so that behind a proxy that
// is the only way out every request takes the same road.
//
// ZENTU_COLLECT_PROXY, when set, is used for every request: "http://host:port"
// or "http://user:password@host:port" (percent-encoded; Basic credentials).
// When it is unset the usual variables apply: https_proxy (or HTTPS_PROXY)
// for https URLs, http_proxy for http URLs (lower case only, as curl reads
// it), and no_proxy (or NO_PROXY) names hosts reached directly: a list of
// host names, domains ("example.com" and ".example.com" both cover
// "a.example.com"), addresses, or "*" for all. In those variables a proxy
// without a scheme is taken as http, as curl does. A proxy without a port
// uses 1080, curl's default. Only http proxies are spoken to; https URLs go
// through them with CONNECT.

#include <string>
#include <vector>

#include "hx/hxexport.h"

struct HX_EXPORT HxProxy {
    std::string host; // empty: direct
    int port = 0;
    std::string user;     // decoded
    std::string password; // decoded

    bool isDirect() const { return host.empty(); }
    // "http://host:port" (IPv6 in brackets), never with the credentials.
    std::string address() const;
};

class HX_EXPORT HxProxySetting {
public:
    // Reads the environment now. A value that does not parse leaves the
    // setting with error() set (and every request direct).
    static HxProxySetting fromEnvironment();

    // The process's setting: read from the environment at the first use.
    static HxProxySetting current();
    // Replaces the process's setting (tests; the host after its check).
    static void setCurrent(const HxProxySetting& setting);

    // "http://[user[:password]@]host[:port]"; `requireScheme` false lets
    // "host:port" stand for http. False with `error` set otherwise.
    static bool parse(const std::string& text, bool requireScheme, HxProxy* proxy, std::string* error);

    // The proxy for a request to `scheme`://`host` (host without brackets).
    HxProxy proxyFor(const std::string& scheme, const std::string& host) const;
    // The same for a whole URL.
    HxProxy proxyForUrl(const std::string& url) const;

    // Empty when the setting parsed; else which variable is wrong and why.
    const std::string& error() const { return m_error; }
    // One line for the log, without credentials: "none", or the proxies, the
    // variables they came from and the no_proxy list.
    std::string describe() const;

private:
    bool bypasses(const std::string& host) const;

    std::string m_origin; // "ZENTU_COLLECT_PROXY" or "" (the usual variables)
    HxProxy m_all;        // ZENTU_COLLECT_PROXY
    HxProxy m_https;      // https_proxy
    HxProxy m_http;       // http_proxy
    std::vector<std::string> m_noProxy;
    std::string m_error;
};
