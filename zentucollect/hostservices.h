#pragma once

// The host's service root, kept process-wide from the start of collection,
// and the short lookups the component makes through it. Every service is
// taken for one use and released, except the service connections that their
// users keep.

#include <QString>

#include <cstdint>

#include "hx/hxcom.h"

namespace HostServices {

void setRoot(hx::IHxServiceRoot* root);
hx::IHxServiceRoot* root();

// A referenced interface of a service, or null. Release it after use.
template <class I>
I* service(const char* serviceName, const char* interfaceName)
{
    hx::IHxServiceRoot* r = root();
    return r ? hx::queryAndRelease<I>(r->GetService(serviceName), interfaceName) : nullptr;
}

// A newly created, referenced component interface, or null.
template <class I>
I* createComponent(const char* componentName, const char* interfaceName)
{
    hx::IHxServiceRoot* r = root();
    hx::IHxUnknown* obj = nullptr;
    if (!r || r->CreateComponent(componentName, nullptr, &obj) != 0 || !obj)
        return nullptr;
    return hx::queryAndRelease<I>(obj, interfaceName);
}

// The host's service connection, created and subscribed to `appId`; null
// when it cannot be made. The caller keeps it and releases it.
hx::IZentuServiceConnectionEx* openServiceConnection(std::uint32_t appId);

// The signed-in user's id, read anew at every call; 0 without the service.
std::uint64_t currentUserId();
// The same id in decimal.
QString currentUserIdText();

} // namespace HostServices
