#pragma once

// The host's signal library. A receiver derives from sigslot::has_slots (or
// xsignals::trackable) and connects member functions to signals. Connect,
// disconnect and emit may be called from any thread; no lock is held while a
// slot runs, so slots may connect, disconnect, emit and destroy receivers.
//
// Once a disconnect has returned, no call through the dropped connections
// starts. A receiver's disconnect_all() (run by its destructor at the latest)
// also waits until calls into the receiver that run on other threads have
// returned, so an emit racing the receiver's destruction never calls into a
// destroyed object. Derived classes call disconnect_all() first thing in their
// destructors, before their own members go away. A receiver may destroy
// itself from inside one of its slots. A receiver may connect again after
// disconnect_all().

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "hx/hxexport.h"

namespace sigslot {

class has_slots;

namespace detail {

// Guards every connection list and every receiver's sender set. Never held
// while a slot runs.
HX_EXPORT std::recursive_mutex& registry_mutex();

// Tracks the calls that are running into one receiver. Every connection's
// "connected" flag is guarded by the mutex here, so a call either starts
// before its connection is dropped (and is waited for) or never starts.
class HX_EXPORT receiver_state {
public:
    // Registers a call on the current thread; false when the connection was
    // dropped.
    bool enter(const bool& connected);
    void leave();
    // Clears a connection's flag: no call through it starts afterwards.
    void drop(bool& connected);
    // Waits until the calls into the receiver that run on other threads
    // are done (calls on this thread, further up the stack, cannot be).
    void wait_for_other_threads();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::thread::id> m_active;
};

} // namespace detail

class _signal_base {
public:
    virtual ~_signal_base() = default;
    // Drops the connections to `receiver`; called with the registry locked.
    virtual void slot_disconnect(has_slots* receiver) = 0;
};

class _connection_base {
public:
    virtual ~_connection_base() = default;
    virtual has_slots* getdest() const = 0;
};

class HX_EXPORT has_slots {
public:
    has_slots();
    has_slots(const has_slots&) = delete;
    has_slots& operator=(const has_slots&) = delete;
    virtual ~has_slots();

    // Drops every connection of this receiver. Idempotent.
    void disconnect_all();

    // Bookkeeping used by the signals; called with the registry locked.
    void signal_connect(_signal_base* sender);
    void signal_disconnect(_signal_base* sender);
    std::shared_ptr<detail::receiver_state> state() const { return m_state; }

private:
    std::shared_ptr<detail::receiver_state> m_state;
    std::set<_signal_base*> m_senders;
};

template <class... Args>
class _connection : public _connection_base {
public:
    _connection(has_slots* dest, std::function<void(Args...)> fn)
        : m_dest(dest), m_state(dest->state()), m_fn(std::move(fn)) {}

    has_slots* getdest() const override { return m_dest; }

    // Called with the registry locked.
    void drop() { m_state->drop(m_connected); }

    void invoke(Args... args) const
    {
        if (!m_state->enter(m_connected))
            return;
        struct Leave {
            detail::receiver_state* s;
            ~Leave() { s->leave(); }
        } leave{m_state.get()};
        m_fn(args...);
    }

private:
    has_slots* m_dest;
    std::shared_ptr<detail::receiver_state> m_state;
    std::function<void(Args...)> m_fn;
    bool m_connected = true; // guarded by the receiver state's mutex
};

template <class... Args>
class signal_base : public _signal_base {
public:
    signal_base() = default;
    signal_base(const signal_base&) = delete;
    signal_base& operator=(const signal_base&) = delete;
    ~signal_base() override { disconnect_all(); }

    // The method may belong to a base class of the receiver.
    template <class T, class R, class... P>
    void connect(T* receiver, void (R::*method)(P...))
    {
        static_assert(std::is_base_of_v<R, T>, "the method must be the receiver's");
        if (!receiver || !method)
            return;
        has_slots* dest = receiver;
        auto conn = std::make_shared<_connection<Args...>>(
            dest, [receiver, method](Args... args) { (receiver->*method)(args...); });
        std::lock_guard<std::recursive_mutex> lock(detail::registry_mutex());
        m_connections.push_back(std::move(conn));
        dest->signal_connect(this);
    }

    void disconnect(has_slots* receiver)
    {
        std::lock_guard<std::recursive_mutex> lock(detail::registry_mutex());
        eraseConnectionsTo(receiver);
        receiver->signal_disconnect(this);
    }

    void disconnect_all()
    {
        std::lock_guard<std::recursive_mutex> lock(detail::registry_mutex());
        for (const auto& c : m_connections) {
            c->drop();
            c->getdest()->signal_disconnect(this);
        }
        m_connections.clear();
    }

    // (Not named emit: that word is Qt's macro.)
    void send(Args... args)
    {
        std::vector<std::shared_ptr<_connection<Args...>>> snapshot;
        {
            std::lock_guard<std::recursive_mutex> lock(detail::registry_mutex());
            snapshot.assign(m_connections.begin(), m_connections.end());
        }
        for (const auto& c : snapshot)
            c->invoke(args...);
    }

    void operator()(Args... args) { send(args...); }

    bool empty() const
    {
        std::lock_guard<std::recursive_mutex> lock(detail::registry_mutex());
        return m_connections.empty();
    }

    void slot_disconnect(has_slots* receiver) override { eraseConnectionsTo(receiver); }

private:
    void eraseConnectionsTo(has_slots* receiver)
    {
        m_connections.remove_if([receiver](const auto& c) {
            if (c->getdest() != receiver)
                return false;
            c->drop();
            return true;
        });
    }

    std::list<std::shared_ptr<_connection<Args...>>> m_connections;
};

template <class = void>
class signal0 : public signal_base<> {};
template <class A1>
class signal1 : public signal_base<A1> {};
template <class A1, class A2>
class signal2 : public signal_base<A1, A2> {};
template <class A1, class A2, class A3>
class signal3 : public signal_base<A1, A2, A3> {};

} // namespace sigslot

namespace xsignals {

// Receiver base of objects that take host events.
class trackable : public sigslot::has_slots {};

} // namespace xsignals
