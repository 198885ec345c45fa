#include "hx/sigslot.h"

#include <algorithm>

namespace sigslot {
namespace detail {

std::recursive_mutex& registry_mutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

bool receiver_state::enter(const bool& connected)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!connected)
        return false;
    m_active.push_back(std::this_thread::get_id());
    return true;
}

void receiver_state::leave()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_active.begin(), m_active.end(), std::this_thread::get_id());
    if (it != m_active.end())
        m_active.erase(it);
    m_cv.notify_all();
}

void receiver_state::drop(bool& connected)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    connected = false;
}

void receiver_state::wait_for_other_threads()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A receiver may be destroyed from inside one of its own slots: calls on
    // this thread cannot be waited for.
    const auto self = std::this_thread::get_id();
    m_cv.wait(lock, [&] {
        return std::all_of(m_active.begin(), m_active.end(),
                           [&](std::thread::id id) { return id == self; });
    });
}

} // namespace detail

has_slots::has_slots() : m_state(std::make_shared<detail::receiver_state>()) {}

has_slots::~has_slots()
{
    disconnect_all();
}

void has_slots::disconnect_all()
{
    {
        std::lock_guard<std::recursive_mutex> lock(detail::registry_mutex());
        // slot_disconnect drops the connections, so no new call starts once
        // the lock is given back.
        for (_signal_base* sender : m_senders)
            sender->slot_disconnect(this);
        m_senders.clear();
    }
    m_state->wait_for_other_threads();
}

void has_slots::signal_connect(_signal_base* sender)
{
    m_senders.insert(sender);
}

void has_slots::signal_disconnect(_signal_base* sender)
{
    m_senders.erase(sender);
}

} // namespace sigslot
