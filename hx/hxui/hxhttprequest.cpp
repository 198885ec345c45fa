/*
 * Carries what a transfer reads at its start; the flag chooses POST, and a GET ignores the body.
 */
#include "hx/hxhttp.h"

HxHttpRequest::HxHttpRequest(const QString& url, const QString& category,
                             HxHttpCachePolicy policy, bool flag)
    : m_url(url), m_category(category), m_policy(policy), m_flag(flag)
{
}

void HxHttpRequest::addHeader(const QByteArray& name, const QByteArray& value)
{
    // Duplicates stay listed; the transfer's setRawHeader lets the last win.
    m_headers.append(qMakePair(name, value));
}

void HxHttpRequest::setBody(const QByteArray& body)
{
    m_body = body;
}
