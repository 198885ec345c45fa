/*
 * Writes the environment variable before rebuilding the current proxy setting from it, and on
 * destruction removes it and rebuilds again.
 */
#include "proxysettingscope.h"

#include "hx/hxproxy.h"

#include <cstdlib>

ProxySettingScope::ProxySettingScope(const std::string& value)
{
    setenv("ZENTU_COLLECT_PROXY", value.c_str(), 1);
    HxProxySetting::setCurrent(HxProxySetting::fromEnvironment());
}

ProxySettingScope::~ProxySettingScope()
{
    unsetenv("ZENTU_COLLECT_PROXY");
    HxProxySetting::setCurrent(HxProxySetting::fromEnvironment());
}
