#pragma once

// Reference counting shared by every object the host hands to the component.
// An object starts with one reference (its creator's) and deletes itself when
// the last one is released. It answers queries for its own interface name and
// for the base name "IUnk_UUID"; a successful query adds a reference.

#include <atomic>
#include <cstring>

#include "hx/hxcom.h"

template <class Interface>
class HxRefCounted : public Interface {
public:
    explicit HxRefCounted(const char* interfaceName) : m_interfaceName(interfaceName) {}
    HxRefCounted(const HxRefCounted&) = delete;
    HxRefCounted& operator=(const HxRefCounted&) = delete;

    unsigned long AddRef() override { return ++m_refs; }

    unsigned long Release() override
    {
        const unsigned long left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

    bool QueryInterface(const char* name, void** out) override
    {
        if (!out)
            return false;
        if (name && (std::strcmp(name, m_interfaceName) == 0 || std::strcmp(name, "IUnk_UUID") == 0)) {
            AddRef();
            *out = static_cast<Interface*>(this);
            return true;
        }
        *out = nullptr;
        return false;
    }

    // Adds a reference unless the object is already being destroyed; lets a
    // registry that holds no reference of its own reach live objects safely.
    bool tryAddRef()
    {
        unsigned long current = m_refs.load();
        while (current != 0) {
            if (m_refs.compare_exchange_weak(current, current + 1))
                return true;
        }
        return false;
    }

    unsigned long refCount() const { return m_refs.load(); }

protected:
    virtual ~HxRefCounted() = default;

private:
    const char* m_interfaceName;
    std::atomic<unsigned long> m_refs{1};
};
