/*
 * Stops and restarts worker threads by request and wait, without a forced end.
 */
#include "utils/threadutil.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace {
constexpr unsigned long kPoliteWaitMs = 1000;
}

void stopThread(QThread* thread)
{
    if (!thread)
        return;
    if (thread == QThread::currentThread()) {
        // A thread cannot wait for itself; the request is all it gets.
        thread->requestInterruption();
        thread->quit();
        return;
    }
    if (thread->isRunning()) {
        thread->requestInterruption();
        thread->quit();
        if (!thread->wait(kPoliteWaitMs))
            thread->wait();
    }
    // Comes after the wait, when the ended thread can post nothing more; calls queued earlier
    // would otherwise still reach the thread object.
    QCoreApplication::removePostedEvents(thread, QEvent::MetaCall);
}

void restartThread(QThread* thread)
{
    if (!thread)
        return;
    stopThread(thread);
    thread->start(QThread::LowestPriority);
}
