/*
 * Gives a test a folder of its own, on request also as ZENTU_HOME, and a wait that keeps the Qt
 * event loop turning. The folder exists before ZENTU_HOME points at it and is removed after the
 * variable is restored.
 */
#include "tempdir.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>
#include <unistd.h>

TempDir::TempDir()
{
    QByteArray templ = QDir::tempPath().toUtf8() + "/zentu-test-XXXXXX";
    if (mkdtemp(templ.data()))
        m_path = QString::fromUtf8(templ);
}

TempDir::~TempDir()
{
    if (!m_path.isEmpty())
        QDir(m_path).removeRecursively();
}

QString TempDir::file(const QString& relative) const
{
    return m_path + QLatin1Char('/') + relative;
}

TempHome::TempHome() : m_previous(qgetenv("ZENTU_HOME")), m_hadPrevious(qEnvironmentVariableIsSet("ZENTU_HOME"))
{
    qputenv("ZENTU_HOME", path().toUtf8());
}

TempHome::~TempHome()
{
    if (m_hadPrevious)
        qputenv("ZENTU_HOME", m_previous);
    else
        qunsetenv("ZENTU_HOME");
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // done() is tested before the time limit, so a condition met during the last pass counts.
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}
