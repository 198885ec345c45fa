/*
 * Carries a signal from handler to event loop over a socket pair: the handler writes one byte to
 * g_pipe[1], and the notifier on g_pipe[0] makes readSignal emit it. The pair and counter are
 * globals because a handler receives no object pointer. The pair must exist before the handlers
 * are set, as install() ensures.
 */
#include "signalwatcher.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_signalCount{0};
constexpr int kSignalsBeforeForcedExit = 3;

} // namespace

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent) {}

SignalWatcher::~SignalWatcher()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

bool SignalWatcher::install()
{
    // The pair is created once and reused by later calls. Its write end is made non-blocking so a
    // full buffer cannot hang the handler.
    if (g_pipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return false;
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::readSignal);

    struct sigaction action {};
    action.sa_handler = &SignalWatcher::handleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A peer that closes a connection must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

void SignalWatcher::handleSignal(int signalNumber)
{
    // SIGINT and SIGTERM share this count: if the third signal is SIGINT (2), the exit code is
    // 130.
    if (++g_signalCount >= kSignalsBeforeForcedExit)
        ::_exit(128 + signalNumber);
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // write() may change errno, which the interrupted code could be about to read.
    const int savedErrno = errno;
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

void SignalWatcher::readSignal()
{
    unsigned char byte = 0;
    if (::read(g_pipe[0], &byte, 1) == 1)
        emit stopRequested(byte);
}
