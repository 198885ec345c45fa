#include "childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

namespace {

std::string readAll(std::FILE* file)
{
    std::string out;
    if (!file)
        return out;
    std::rewind(file);
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        out.append(buffer, n);
    return out;
}

} // namespace

ChildProcess::ChildProcess()
    : m_out(std::tmpfile(), &std::fclose)
    , m_err(std::tmpfile(), &std::fclose)
{
}

ChildProcess::~ChildProcess()
{
    if (running()) {
        kill();
        waitForFinished(10000);
    }
    if (m_outPipe >= 0)
        ::close(m_outPipe);
}

bool ChildProcess::start(const std::string& program, const QStringList& args)
{
    if (!m_out || !m_err || running())
        return false;
    // Started again after an earlier run ended: that run's pipe goes.
    if (m_outPipe >= 0) {
        ::close(m_outPipe);
        m_outPipe = -1;
    }
    m_exitCode = -1;
    m_exitSignal = 0;
    std::vector<std::string> words{program};
    for (const QString& a : args)
        words.push_back(a.toStdString());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Standard output comes through a pipe, so that its first line can be
    // waited for; what it brings is kept in the file. Standard error goes
    // to its file directly.
    int signal[2] = {-1, -1};
    if (::pipe2(signal, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(signal[1], STDOUT_FILENO);
        ::dup2(::fileno(m_err.get()), STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(signal[1]);
    if (pid < 0) {
        ::close(signal[0]);
        return false;
    }
    m_outPipe = signal[0];
    m_pid = pid;
    return true;
}

bool ChildProcess::waitForOutput(int ms)
{
    if (m_outPipe < 0)
        return false;
    pollfd p{m_outPipe, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1)
        return false;
    // Keep what came in the file, so that standardOutput() has it all.
    char buffer[4096];
    const ssize_t n = ::read(m_outPipe, buffer, sizeof buffer);
    if (n > 0)
        std::fwrite(buffer, 1, static_cast<size_t>(n), m_out.get());
    return n > 0;
}

bool ChildProcess::waitForFinished(int ms)
{
    if (!running())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    pid_t waited = 0;
    for (;;) {
        // Drain standard output so the child never blocks on a full pipe.
        pollfd p{m_outPipe, POLLIN, 0};
        char buffer[4096];
        while (m_outPipe >= 0 && ::poll(&p, 1, 0) == 1) {
            const ssize_t n = ::read(m_outPipe, buffer, sizeof buffer);
            if (n <= 0)
                break;
            std::fwrite(buffer, 1, static_cast<size_t>(n), m_out.get());
        }
        waited = ::waitpid(m_pid, &status, WNOHANG);
        if (waited != 0 || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (waited != m_pid)
        return false;
    // What it wrote just before its end.
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(m_outPipe, buffer, sizeof buffer)) > 0)
        std::fwrite(buffer, 1, static_cast<size_t>(n), m_out.get());
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_exitSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    m_pid = -1;
    return true;
}

void ChildProcess::terminate()
{
    if (running())
        ::kill(m_pid, SIGTERM);
}

void ChildProcess::kill()
{
    if (running())
        ::kill(m_pid, SIGKILL);
}

std::string ChildProcess::standardOutput() const
{
    std::fflush(m_out.get());
    return readAll(m_out.get());
}

std::string ChildProcess::standardError() const
{
    return readAll(m_err.get());
}
