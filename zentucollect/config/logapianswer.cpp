#include "config/logapianswer.h"

#include "hx/hxhttp.h"
#include "hx/hxjson.h"

namespace LogApiAnswer {

Code codeOf(const QString& code)
{
    if (code == QLatin1String("1"))
        return Code::Accepted;
    if (code == QLatin1String("0"))
        return Code::Refused;
    return Code::Other;
}

bool readEnvelope(const QByteArray& body, QString* code)
{
    HxJsonDocument doc;
    if (!doc.loadFromData(body))
        return false;
    const HxJsonObject data = doc.rootObject().getChildObject(QStringLiteral("data"));
    if (!data.isValid() || !data.isObject())
        return false;
    if (code)
        *code = data.get(QStringLiteral("code"));
    return true;
}

bool wasAnswered(QObject* sender, QString* code)
{
    auto* response = qobject_cast<HxHttpResponse*>(sender);
    if (!response)
        return false;
    // The body is read without consuming it: the caller may still log it.
    return readEnvelope(response->peek(response->bytesAvailable()), code);
}

} // namespace LogApiAnswer
