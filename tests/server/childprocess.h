// An executable run as a child of a test, by a plain fork.
//
// Not QProcess: QProcess starts children with vfork semantics (the child
// runs in the test's memory until it execs), and under ThreadSanitizer such
// a child overwrites the state that tool keeps for the calling thread: its
// mutexes are lost from then on and races are reported on data it does lock,
// or the test dies as if it had forked. A plain fork is what that tool follows.
#pragma once

#include <QStringList>

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>

class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with these arguments; it dies with the test. Once a run
    // has ended, the same object may start another.
    bool start(const std::string& program, const QStringList& args);
    // Waits up to `ms` for its first output on standard output (or its end).
    bool waitForOutput(int ms);
    // Waits up to `ms` for its end; false (and still running) when it did not end.
    bool waitForFinished(int ms);
    void terminate();
    void kill();
    bool running() const { return m_pid > 0; }

    // Its exit code, -1 when it died of a signal.
    int exitCode() const { return m_exitCode; }
    // The signal it died of, 0 when it exited.
    int exitSignal() const { return m_exitSignal; }
    std::string standardOutput() const;
    std::string standardError() const;

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_out;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_err;
    int m_outPipe = -1; // the read end: tells when the first output came
    pid_t m_pid = -1;
    int m_exitCode = -1;
    int m_exitSignal = 0;
};
