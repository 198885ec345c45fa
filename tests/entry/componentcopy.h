#pragma once

#include <QString>

#include "hx/hxcomponententry.h"
#include "tempdir.h"

// A copy of the built component library in a private folder, loaded the way
// the host loads it, optionally with libPellCollect.so beside it. The copy
// stays loaded for the rest of the process: the component's Qt types must
// outlive the test.
class ComponentCopy {
public:
    explicit ComponentCopy(bool withPellCollect);

    bool isLoaded() const { return m_create != nullptr; }
    const QString& folder() const { return m_dir.path(); }
    QString pellCollectPath() const;
    // The entry object of the copy, or null.
    hx::IZentuComCollect* entry() const;

    static QString builtComponentPath();
    static QString builtPellCollectPath();

private:
    TempDir m_dir;
    hx::CreateComInstanceFn m_create = nullptr;
};
