#pragma once

// The component-entry interfaces, shared by the host client and the component.
// The virtual functions keep the order of the host framework's tables:
//   0 AddRef, 1 Release, 2 QueryInterface       (IHxUnknown)
//   3 Reserved, 4 StartComponent, 5 StopComponent (IHxComponentEntry)
//   6 startCollect, 7 stopCollect, 8 destroy      (IZentuComCollect)
// The host asks a component library's createComInstance for an object by
// component name and reaches it through these interfaces.

#include "hx/hxcom.h"

namespace hx {

inline constexpr const char* kCollectComponent = "com.zentu.collect";
inline constexpr const char* kIUnknown = "IUnk_UUID";
inline constexpr const char* kIHxComponentEntry = "IHxComponentEntry_UUID";
inline constexpr const char* kIZentuComCollect = "IZentuComCollect_UUID";

// The host's component-entry interface: what the host calls to run a
// component with its service root.
class IHxComponentEntry : public IHxUnknown {
public:
    // Kept for the table layout; returns 0.
    virtual long Reserved() = 0;
    // Starts the component with the host's service root.
    virtual bool StartComponent(IHxServiceRoot* root) = 0;
    // Stops what StartComponent began; true when done.
    virtual bool StopComponent() = 0;

protected:
    ~IHxComponentEntry() = default;
};

// The collection component's own interface.
class IZentuComCollect : public IHxComponentEntry {
public:
    virtual bool startCollect(IHxServiceRoot* root) = 0;
    virtual bool stopCollect() = 0;
    // Deleting destructor: the last entry of the table.
    virtual ~IZentuComCollect() = default;
};

// The one exported function of a component library.
using CreateComInstanceFn = HRESULT32 (*)(const char* name, IHxUnknown* outer, void** out);
inline constexpr const char* kCreateComInstanceSymbol = "createComInstance";

} // namespace hx
