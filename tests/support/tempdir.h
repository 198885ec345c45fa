#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// A fresh private folder for one test, removed with everything below it when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const QString& path() const { return m_path; }
    // path() joined with a relative name.
    QString file(const QString& relative) const;

private:
    QString m_path;
};

// A TempDir that is also the host's home (ZENTU_HOME) while it lives; the
// previous value comes back afterwards.
class TempHome : public TempDir {
public:
    TempHome();
    ~TempHome();

private:
    QByteArray m_previous;
    bool m_hadPrevious;
};

// Runs until `done` returns true or `timeoutMs` passed, processing Qt events.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000);
