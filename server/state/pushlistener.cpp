#include "state/pushlistener.h"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace zb {

PushListener::PushListener(std::string location)
    : m_location(std::move(location))
{
    std::lock_guard<std::mutex> guard(m_lock);
    connect();
}

PushListener::~PushListener()
{
    if (m_conn)
        PQfinish(m_conn);
}

bool PushListener::connect()
{
    if (m_conn)
        PQfinish(m_conn);
    m_conn = PQconnectdb(m_location.c_str());
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK)
        return false;
    PGresult* result = PQexec(m_conn, (std::string("LISTEN ") + kChannel).c_str());
    const bool ok = result && PQresultStatus(result) == PGRES_COMMAND_OK;
    if (result)
        PQclear(result);
    return ok;
}

// Takes every notification that has arrived; true when there was one.
bool PushListener::drain(bool* faults)
{
    bool any = false;
    while (PGnotify* note = PQnotifies(m_conn)) {
        any = true;
        if (note->extra && std::strcmp(note->extra, kFaultsNote) == 0)
            *faults = true;
        PQfreemem(note);
    }
    return any;
}

bool PushListener::waitForSignal(int timeoutMs, bool* faults)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if ((!m_conn || PQstatus(m_conn) != CONNECTION_OK) && !connect()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    }
    if (PQconsumeInput(m_conn) && drain(faults))
        return true;
    pollfd fd{PQsocket(m_conn), POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0)
        return false;
    if (!PQconsumeInput(m_conn)) {
        connect();
        return false;
    }
    return drain(faults);
}

} // namespace zb
