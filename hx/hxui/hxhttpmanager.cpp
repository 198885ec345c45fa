/*
 * Forwards each call to HxHttpEngine, which holds the network manager, CA file and session that
 * requests share.
 */
#include "hx/hxhttp.h"

#include "hxhttpengine.h"

HxHttpResponse* HxHttpManager::getNocachedResponse(const QString& url, const QString& category,
                                                   QObject* receiver, const char* slot)
{
    // The false flag makes the transfer send a GET, so a body would go unused.
    return get(new HxHttpRequest(url, category, HxHttpCachePolicy_NoCache, false), receiver, slot);
}

HxHttpResponse* HxHttpManager::get(HxHttpRequest* request, QObject* receiver, const char* slot)
{
    // Checked before instance(), so a null request does not create the engine.
    if (!request)
        return nullptr;
    return HxHttpEngine::instance()->send(request, receiver, slot);
}

void HxHttpManager::setCaFile(const QString& path)
{
    HxHttpEngine::setCaFile(path);
}

void HxHttpManager::setSession(const QString& logApiBase, std::function<QByteArray()> ticket)
{
    HxHttpEngine::setSession(logApiBase, std::move(ticket));
}

void HxHttpManager::shutdown()
{
    HxHttpEngine::shutdown();
}
