#include "upload/arkoupload.h"

ArkoUpload::ArkoUpload(QObject* parent) : QObject(parent) {}

ArkoUpload::~ArkoUpload()
{
    disconnect_all();
}

bool ArkoUpload::startUpload(const QString&, bool)
{
    return false;
}

void ArkoUpload::stop() {}

bool ArkoUpload::isWorking() const
{
    return false;
}
