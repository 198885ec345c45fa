#include "host/hxhttp.h"

HxHttpResponse* HxHttpManager::getNocachedResponse(const QString&, const QString&, QObject*, const char*)
{
    return nullptr;
}

HxHttpResponse* HxHttpManager::get(HxHttpRequest* request, QObject*, const char*)
{
    delete request;
    return nullptr;
}

void HxHttpManager::setCaFile(const QString&) {}
