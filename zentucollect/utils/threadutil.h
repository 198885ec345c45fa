#pragma once

class QThread;

// Stops a worker thread cooperatively: asks it to stop (its interruption
// flag, which the job checks between files, between chunks and inside a
// transfer), waits up to 1000 ms, then waits until it has ended. When the
// call returns the thread is not running.
void stopThread(QThread* thread);

// stopThread, then start the thread again at the lowest priority.
void restartThread(QThread* thread);
