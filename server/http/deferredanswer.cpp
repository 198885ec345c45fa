/*
 * Forwards an answer to the server, which first strikes the exchange from its table of waiting
 * ones, and hands the hang-up hook straight to the exchange.
 */
#include "http/deferredanswer.h"

#include "http/exchange.h"
#include "http/httpserver.h"

namespace zb::http {

DeferredAnswer::DeferredAnswer(Server& server, std::shared_ptr<Exchange> exchange)
    : m_server(server)
    , m_exchange(std::move(exchange))
{
}

bool DeferredAnswer::answer(const std::function<void(Response&)>& fill)
{
    return m_server.answerDeferred(m_exchange, fill);
}

void DeferredAnswer::onClientGone(std::function<void()> hook)
{
    m_exchange->setGoneHook(std::move(hook));
}

} // namespace zb::http
