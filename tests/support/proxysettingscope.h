#pragma once

#include <string>

// The host's proxy setting for one test, read from ZENTU_COLLECT_PROXY as the
// host reads it (set to `value` here); direct again when the scope ends.
class ProxySettingScope {
public:
    explicit ProxySettingScope(const std::string& value);
    ~ProxySettingScope();
    ProxySettingScope(const ProxySettingScope&) = delete;
    ProxySettingScope& operator=(const ProxySettingScope&) = delete;
};
