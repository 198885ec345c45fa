#pragma once

// Loads the collection component "libzentucollect.so" from the host's own
// folder, asks it for "com.zentu.collect" and runs it with the service root.
// The library is never unloaded: its entry object lives for the process.

#include <QLibrary>
#include <QString>

#include "hx/hxcomponententry.h"

class ComponentLoader {
public:
    static constexpr const char* kLibraryName = "libzentucollect.so";

    // Loads the library in `folder` and takes the entry interface.
    bool load(const QString& folder, QString* error);
    bool start(hx::IHxServiceRoot* root);
    // Stops the component after a start; true when nothing was started.
    bool stop();

    QString libraryPath() const { return m_library.fileName(); }

private:
    QLibrary m_library;
    hx::IHxComponentEntry* m_entry = nullptr;
    bool m_started = false;
};
