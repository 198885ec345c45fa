#pragma once

// Waiting in a benchmark without spinning: the thread sleeps in its event
// loop between events, so a probe timer on it measures the code under test,
// not the waiting (a time-bounded processEvents returns at once when nothing
// is pending and turns the wait into a busy loop).

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <functional>

// Runs the event loop until `done` holds or `timeoutMs` has passed; `done` is
// asked every `checkMs`. True when `done` held.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs, int checkMs = 20)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(checkMs);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    check.start();
    deadline.start(timeoutMs);
    loop.exec();
    return done();
}
