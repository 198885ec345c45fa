#pragma once

#include <functional>
#include <memory>

namespace zb::http {

class Exchange;
class Response;
class Server;

// The answer to a request whose handler returned without one (a long poll).
// The connection stays suspended, costing a socket and the request, not a
// thread, until someone answers from any thread.
class DeferredAnswer {
public:
    DeferredAnswer(Server& server, std::shared_ptr<Exchange> exchange);
    DeferredAnswer(const DeferredAnswer&) = delete;
    DeferredAnswer& operator=(const DeferredAnswer&) = delete;

    // Fills the response and sends it; only the first call does anything.
    // False when answered before or the listener has stopped.
    bool answer(const std::function<void(Response&)>& fill);
    // Runs `hook` once when the client hangs up before the answer (at once
    // when it has already), so whoever waits for it lets go of its place.
    void onClientGone(std::function<void()> hook);

private:
    Server& m_server;
    std::shared_ptr<Exchange> m_exchange;
};

} // namespace zb::http
