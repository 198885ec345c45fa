#include "utils/threadutil.h"

#include <QThread>

void stopThread(QThread* thread)
{
    thread->requestInterruption();
    thread->quit();
    if (!thread->wait(1000))
        thread->wait();
}

void restartThread(QThread* thread)
{
    stopThread(thread);
    thread->start(QThread::LowestPriority);
}
