#pragma once

// The service connections alive in the host, without holding references to
// them, so the host can end every long-poll when it shuts down even if a
// connection was never released.

#include <mutex>
#include <set>

class ServiceConnection;

class ConnectionRegistry {
public:
    void add(ServiceConnection* connection);
    void remove(ServiceConnection* connection);
    // Stops the polling of every live connection; they stay usable objects.
    void shutdownAll();

private:
    std::mutex m_mutex;
    std::set<ServiceConnection*> m_connections;
};
