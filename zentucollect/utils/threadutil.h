#pragma once

class QThread;

// Stops a worker thread cooperatively: asks it to stop (its interruption
// flag, which the job checks between files, between chunks and inside a
// transfer, and quit() for a thread that runs an event loop), waits up to
// 1000 ms, then waits until it has ended. The thread is never terminated:
// a forced end could leave a lock held or a file half written. When the call
// returns the thread is not running, and results it queued to its own thread
// object and that are not yet delivered are dropped, so a stopped job
// reports nothing.
void stopThread(QThread* thread);

// stopThread, then start the thread again at the lowest priority. Starting a
// thread clears its interruption flag.
void restartThread(QThread* thread);
