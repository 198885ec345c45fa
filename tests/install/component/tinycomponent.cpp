// The smallest component: one entry object that logs through the host's sink
// and writes its start as JSON with the host's writer.
#include "hx/hxcomponententry.h"
#include "hx/hxjson.h"
#include "hx/hxlog.h"

#include <cstring>

namespace {

class TinyEntry final : public hx::IHxComponentEntry {
public:
    unsigned long AddRef() override { return ++m_refs; }
    unsigned long Release() override { return --m_refs; }
    bool QueryInterface(const char* name, void** out) override
    {
        if (std::strcmp(name, hx::kIHxComponentEntry) != 0 && std::strcmp(name, hx::kIUnknown) != 0)
            return false;
        AddRef();
        *out = static_cast<hx::IHxComponentEntry*>(this);
        return true;
    }
    long Reserved() override { return 0; }
    bool StartComponent(hx::IHxServiceRoot*) override
    {
        HxJsonRW json;
        json.setValue(QStringLiteral("started"), QStringLiteral("1"), 1);
        const QString text = QString::fromUtf8(json.save());
        DoLog2(1, "TinyComponent", "tinycomponent", 1, "TinyEntry::StartComponent",
               reinterpret_cast<const char16_t*>(text.utf16()), "libtinycomponent.so");
        return true;
    }
    bool StopComponent() override { return true; }

private:
    unsigned long m_refs = 1;
};

TinyEntry g_entry;

} // namespace

extern "C" __attribute__((visibility("default"))) hx::HRESULT32
createComInstance(const char* name, hx::IHxUnknown* outer, void** out)
{
    if (outer)
        return hx::kCLASS_E_NOAGGREGATION;
    if (!out || std::strcmp(name, "com.example.tiny") != 0)
        return hx::kE_FAIL;
    g_entry.AddRef();
    *out = static_cast<hx::IHxUnknown*>(&g_entry);
    return hx::kS_OK;
}
