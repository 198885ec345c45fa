#pragma once

#include <cstdint>
#include <string>

#include "hx/sigslot.h"

// Reference-counted interfaces of the host framework. Interfaces are looked up
// by name texts ("IZentuAuthentication_UUID"); the virtual functions keep the
// order in which the host framework lays out its tables.
namespace hx {

using HRESULT32 = std::int32_t;

constexpr HRESULT32 kS_OK = 0;
constexpr HRESULT32 kE_FAIL = static_cast<HRESULT32>(0x80004005u);
constexpr HRESULT32 kE_POINTER = static_cast<HRESULT32>(0x80004003u);
constexpr HRESULT32 kE_OUTOFMEMORY = static_cast<HRESULT32>(0x8007000Eu);
constexpr HRESULT32 kCLASS_E_NOAGGREGATION = static_cast<HRESULT32>(0x80040110u);

class IHxUnknown {
public:
    virtual unsigned long AddRef() = 0;
    virtual unsigned long Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;

protected:
    ~IHxUnknown() = default;
};

// The host's service root, kept process-wide from the start of the component.
class IHxServiceRoot : public IHxUnknown {
public:
    // Creates a component by name; returns 0 on success and a referenced
    // object in *out.
    virtual long CreateComponent(const char* name, void* reserved, IHxUnknown** out) = 0;
    // Returns a referenced service, or null when the service is absent.
    virtual IHxUnknown* GetService(const char* name) = 0;

protected:
    ~IHxServiceRoot() = default;
};

// "com.zentu.commonservice" / "IZentuAuthentication_UUID"
class IZentuAuthentication : public IHxUnknown {
public:
    virtual std::uint64_t GetCurrentUserId() = 0;

protected:
    ~IZentuAuthentication() = default;
};

// "com.zentu.commoncomponentlevelservice" / "IZentuLoginTicket_UUID"
class IZentuLoginTicket : public IHxUnknown {
public:
    // Asks for a login ticket; the answer arrives as SigTicketArrived with the
    // same cookie, on a thread of the host's choosing.
    virtual void RequestTicket(std::uint32_t cookie) = 0;

    sigslot::signal2<std::uint32_t, std::wstring> SigTicketArrived;

protected:
    ~IZentuLoginTicket() = default;
};

// "com.zentu.mainframeservice" / "IZentuDataReport_UUID"
class IZentuDataReport : public IHxUnknown {
public:
    virtual void BeginReport(const char* eventId, const std::wstring& productKey) = 0;
    virtual void AddReportText(const char* eventId, const std::string& text) = 0;
    virtual void SendReport(const char* eventId) = 0;

protected:
    ~IZentuDataReport() = default;
};

// "com.zentu.serviceconnection" (created as a component) /
// "IZentuServiceConnectionEx_UUID". Events are raised on the host's own thread.
class IZentuServiceConnectionEx : public IHxUnknown {
public:
    virtual void Subscribe(std::uint32_t appId) = 0;
    virtual bool IsConnected() = 0;
    virtual std::uint32_t OpenChannel(int flag) = 0;
    virtual void CloseChannel(std::uint32_t cookie) = 0;

    sigslot::signal0<> SigConnected;
    sigslot::signal2<std::uint32_t, std::string> SigDataArrived;

protected:
    ~IZentuServiceConnectionEx() = default;
};

// Names of services, components and interfaces.
inline constexpr const char* kCommonService = "com.zentu.commonservice";
inline constexpr const char* kLoginTicketService = "com.zentu.commoncomponentlevelservice";
inline constexpr const char* kMainFrameService = "com.zentu.mainframeservice";
inline constexpr const char* kServiceConnection = "com.zentu.serviceconnection";
inline constexpr const char* kIAuthentication = "IZentuAuthentication_UUID";
inline constexpr const char* kILoginTicket = "IZentuLoginTicket_UUID";
inline constexpr const char* kIDataReport = "IZentuDataReport_UUID";
inline constexpr const char* kIServiceConnectionEx = "IZentuServiceConnectionEx_UUID";

// Takes the interface `name` of a referenced object and releases the object;
// the result, when not null, holds its own reference.
template <class I>
I* queryAndRelease(IHxUnknown* obj, const char* name)
{
    if (!obj)
        return nullptr;
    void* out = nullptr;
    const bool ok = obj->QueryInterface(name, &out);
    obj->Release();
    return ok ? static_cast<I*>(out) : nullptr;
}

} // namespace hx
