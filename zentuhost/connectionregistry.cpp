#include "connectionregistry.h"

#include <vector>

#include "serviceconnection.h"

void ConnectionRegistry::add(ServiceConnection* connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.insert(connection);
}

void ConnectionRegistry::remove(ServiceConnection* connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.erase(connection);
}

void ConnectionRegistry::shutdownAll()
{
    std::vector<ServiceConnection*> live;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (ServiceConnection* connection : m_connections) {
            // A connection whose count already reached 0 is in its destructor,
            // which stops it by itself.
            if (connection->tryAddRef())
                live.push_back(connection);
        }
    }
    for (ServiceConnection* connection : live) {
        connection->shutdown();
        connection->Release();
    }
}
