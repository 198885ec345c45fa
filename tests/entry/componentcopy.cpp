/*
 * Puts a copy of the built component into a temporary folder, loads it and looks up its factory
 * function. The constructor does all the loading, in a fixed order: framework libraries, component
 * copy, optional second library, then dlopen. If a step fails, m_create stays null, so isLoaded()
 * is false and entry() returns null.
 */
#include "componentcopy.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <dlfcn.h>

ComponentCopy::ComponentCopy(bool withPellCollect)
{
    // The host has its framework libraries loaded before it loads a
    // component; the copy finds them among the loaded ones.
    const QString builtFolder = QFileInfo(builtComponentPath()).absolutePath();
    for (const char* name : {"libhxbase.so", "libhxutility.so", "libhxui.so"}) {
        const QString path = builtFolder + QLatin1Char('/') + QLatin1String(name);
        // RTLD_GLOBAL lets libraries loaded later resolve their symbols against these.
        if (!dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_GLOBAL))
            ADD_FAILURE() << dlerror();
    }
    const QString component = m_dir.file(QStringLiteral("libzentucollect.so"));
    if (!QFile::copy(builtComponentPath(), component))
        return;
    // This must be in place before the component is loaded and run, as a component can only find a
    // neighbour that is already there.
    if (withPellCollect && !QFile::copy(builtPellCollectPath(), pellCollectPath()))
        return;
    void* handle = dlopen(QFile::encodeName(component).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        ADD_FAILURE() << dlerror();
    else
        m_create = reinterpret_cast<hx::CreateComInstanceFn>(dlsym(handle, hx::kCreateComInstanceSymbol));
}

QString ComponentCopy::pellCollectPath() const
{
    return m_dir.file(QStringLiteral("libPellCollect.so"));
}

hx::IZentuComCollect* ComponentCopy::entry() const
{
    if (!m_create)
        return nullptr;
    void* out = nullptr;
    if (m_create(hx::kCollectComponent, nullptr, &out) != hx::kS_OK || !out)
        return nullptr;
    auto* unknown = static_cast<hx::IHxUnknown*>(out);
    void* collect = nullptr;
    // The factory hands back an untyped pointer; the collect interface is asked for by name rather
    // than assumed.
    if (!unknown->QueryInterface(hx::kIZentuComCollect, &collect))
        return nullptr;
    return static_cast<hx::IZentuComCollect*>(collect);
}

QString ComponentCopy::builtComponentPath()
{
    return QStringLiteral(ZENTU_COMPONENT_LIBRARY);
}

QString ComponentCopy::builtPellCollectPath()
{
    return QStringLiteral(ZENTU_PELLCOLLECT_LIBRARY);
}
