#pragma once

// The settings that the host and the component read from the environment,
// checked once before anything runs: an address that does not parse would
// otherwise let the start look fine (the push channel even connects) while
// every request of the component fails with nothing said at the terminal.
// The component keeps its own built-in defaults; this only refuses values
// that cannot work.

#include <QString>

class HxProxySetting;

class HostSettings {
public:
    // False with `error` set to one line naming the variable and its value
    // (a proxy's value is never shown: it may hold a password). When true,
    // `proxy` (if given) receives the proxy setting as checked, for the
    // process to use without reading the environment again.
    static bool check(QString* error, HxProxySetting* proxy = nullptr);

    // An http(s) URL with a host and nothing that could split it.
    static bool isHttpUrl(const QString& text);
    // host[:port] (IPv6 in brackets), port 1 to 65535.
    static bool isHostAndPort(const QString& text);
};
