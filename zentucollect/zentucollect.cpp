#include "zentucollect.h"

#include <cstring>
#include <new>
#include <string>

#include "config/collectsettings.h"
#include "host/logrecord.h"
#include "hostservices.h"
#include "pellcollectwork.h"
#include "zentucollectwork.h"

namespace {

// Interface names, each made on first use.
const char* unknownInterfaceName()
{
    static const std::string name("IUnk_UUID");
    return name.c_str();
}

const char* collectInterfaceName()
{
    static const std::string name("IZentuComCollect_UUID");
    return name.c_str();
}

const char* componentEntryInterfaceName()
{
    static const std::string name("IHxComponentEntry_UUID");
    return name.c_str();
}

bool sameName(const char* name, const char* known)
{
    return name == known || std::strcmp(name, known) == 0;
}

// The entry object's home. The host may destroy the object through its
// table; the slot is then cleared so a later request makes a fresh object
// instead of handing out a dangling one.
ZentuComCollectEntry*& entrySlot()
{
    static ZentuComCollectEntry* entry = nullptr;
    return entry;
}

hx::HRESULT32 createCollectEntry(hx::IHxUnknown* outer, void** out)
{
    if (outer)
        return hx::kCLASS_E_NOAGGREGATION;
    if (!out)
        return hx::kE_POINTER;
    *out = nullptr;
    ZentuComCollectEntry* entry = ZentuComCollectEntry::instance();
    if (!entry)
        return hx::kE_OUTOFMEMORY;
    entry->AddRef();
    const bool found = entry->QueryInterface(unknownInterfaceName(), out);
    entry->Release();
    if (!found) {
        *out = nullptr;
        return hx::kE_FAIL;
    }
    return hx::kS_OK;
}

struct ComponentRow {
    const char* name;
    hx::HRESULT32 (*factory)(hx::IHxUnknown* outer, void** out);
};

const ComponentRow kComponentTable[] = {
    {"com.zentu.collect", &createCollectEntry},
};

} // namespace

extern "C" __attribute__((visibility("default"))) hx::HRESULT32
createComInstance(const char* name, hx::IHxUnknown* outer, void** out)
{
    if (!name)
        return hx::kE_FAIL;
    for (const ComponentRow& row : kComponentTable) {
        if (std::strcmp(row.name, name) == 0)
            return row.factory(outer, out);
    }
    return hx::kE_FAIL;
}

ZentuComCollectEntry* ZentuComCollectEntry::instance()
{
    ZentuComCollectEntry*& entry = entrySlot();
    if (!entry)
        entry = new (std::nothrow) ZentuComCollectEntry();
    return entry;
}

ZentuComCollectEntry::ZentuComCollectEntry() = default;

ZentuComCollectEntry::~ZentuComCollectEntry()
{
    StopComponent();
    if (entrySlot() == this)
        entrySlot() = nullptr;
}

// The entry object lives for the whole process: reference counts are kept
// for the table's sake only.
unsigned long ZentuComCollectEntry::AddRef()
{
    return 1;
}

unsigned long ZentuComCollectEntry::Release()
{
    return 1;
}

bool ZentuComCollectEntry::QueryInterface(const char* name, void** out)
{
    if (!out)
        return false;
    if (name && (sameName(name, unknownInterfaceName()) || sameName(name, collectInterfaceName()) ||
                 sameName(name, componentEntryInterfaceName()))) {
        AddRef();
        *out = static_cast<hx::IZentuComCollect*>(this);
        return true;
    }
    *out = nullptr;
    return false;
}

long ZentuComCollectEntry::Reserved()
{
    return 0;
}

bool ZentuComCollectEntry::StartComponent(hx::IHxServiceRoot* root)
{
    const bool started = startCollect(root);
    // One bridge at a time: the old one leaves the service channel and the
    // library before the new one takes them up.
    delete m_pellWork;
    m_pellWork = nullptr;
    m_pellWork = new (std::nothrow) PellCollectWork();
    return started;
}

bool ZentuComCollectEntry::StopComponent()
{
    stopCollect();
    delete m_pellWork;
    m_pellWork = nullptr;
    return true;
}

bool ZentuComCollectEntry::startCollect(hx::IHxServiceRoot* root)
{
    if (!root) {
        ZLOG << "root is NULL.";
        return false;
    }
    stopCollect();
    CollectSettings::applyCaFile();
    m_work = new (std::nothrow) ZentuCollectWork();
    if (!m_work) {
        ZLOG << "m_work is NULL.";
        return false;
    }
    m_work->start(root);
    return true;
}

bool ZentuComCollectEntry::stopCollect()
{
    if (m_work) {
        m_work->resetTask();
        delete m_work;
        m_work = nullptr;
        // The root belonged to the run that ended: the host may let it go
        // once stopped, and nothing made later may reach it.
        HostServices::setRoot(nullptr);
    }
    return true;
}
