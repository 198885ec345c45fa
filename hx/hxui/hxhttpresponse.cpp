/*
 * Serves an answer's body from memory, read-only, once the transfer has stored it through
 * setResult.
 */
#include "hx/hxhttp.h"

#include <cstring>

HxHttpResponse::HxHttpResponse(const QString& url, QObject* parent)
    : QIODevice(parent), m_url(url)
{
    open(QIODevice::ReadOnly);
}

HxHttpResponse::~HxHttpResponse() = default;

void HxHttpResponse::setResult(unsigned int status, const QByteArray& body)
{
    m_status = status;
    m_body = body;
    m_pos = 0;
}

qint64 HxHttpResponse::bytesAvailable() const
{
    // The base adds bytes already pulled through readData into its own buffer but not yet read.
    return (m_body.size() - m_pos) + QIODevice::bytesAvailable();
}

qint64 HxHttpResponse::readData(char* data, qint64 maxSize)
{
    // With 10 bytes and m_pos at 8, a request for 4 copies 2; the next returns 0.
    qint64 count = qMin(maxSize, static_cast<qint64>(m_body.size()) - m_pos);
    if (count <= 0)
        return 0;
    std::memcpy(data, m_body.constData() + m_pos, static_cast<size_t>(count));
    m_pos += count;
    return count;
}

qint64 HxHttpResponse::writeData(const char*, qint64)
{
    return -1;
}
