#include "componentloader.h"

#include <QDir>

#include "hostlog.h"

bool ComponentLoader::load(const QString& folder, QString* error)
{
    m_library.setFileName(QDir(folder).absoluteFilePath(QString::fromLatin1(kLibraryName)));
    m_library.setLoadHints(QLibrary::ResolveAllSymbolsHint | QLibrary::PreventUnloadHint);
    if (!m_library.load()) {
        *error = m_library.errorString();
        return false;
    }
    auto create = reinterpret_cast<hx::CreateComInstanceFn>(m_library.resolve(hx::kCreateComInstanceSymbol));
    if (!create) {
        *error = QStringLiteral("no %1 in %2").arg(QLatin1String(hx::kCreateComInstanceSymbol), m_library.fileName());
        return false;
    }
    void* object = nullptr;
    const hx::HRESULT32 result = create(hx::kCollectComponent, nullptr, &object);
    if (result != hx::kS_OK || !object) {
        *error = QStringLiteral("createComInstance(%1) failed: 0x%2")
                     .arg(QLatin1String(hx::kCollectComponent))
                     .arg(static_cast<quint32>(result), 8, 16, QLatin1Char('0'));
        return false;
    }
    auto* unknown = static_cast<hx::IHxUnknown*>(object);
    void* entry = nullptr;
    const bool found = unknown->QueryInterface(hx::kIHxComponentEntry, &entry);
    unknown->Release();
    if (!found || !entry) {
        *error = QStringLiteral("the component has no %1").arg(QLatin1String(hx::kIHxComponentEntry));
        return false;
    }
    m_entry = static_cast<hx::IHxComponentEntry*>(entry);
    HOSTLOG << "component loaded, path=[" << m_library.fileName() << "]";
    return true;
}

bool ComponentLoader::start(hx::IHxServiceRoot* root)
{
    if (!m_entry)
        return false;
    // Even a start that returns false has made parts of the component (its
    // secondary collector bridge), so a stop always follows a start.
    const bool started = m_entry->StartComponent(root);
    m_started = true;
    HOSTLOG << "component started, result=[" << started << "]";
    return started;
}

bool ComponentLoader::stop()
{
    if (!m_entry || !m_started)
        return true;
    const bool stopped = m_entry->StopComponent();
    m_started = false;
    HOSTLOG << "component stopped, result=[" << stopped << "]";
    return stopped;
}
