/*
 * Turns answer bodies into values an upload can act on. The readers load the body as JSON, take
 * members as text and judge them: the zone by the host check, the token by its characters, the
 * part number digit by digit. What cannot be used shows in the return value. The two log helpers
 * stand apart from this: one picks out the token without judging it, the other blanks it in the
 * text. Nothing is kept between calls but the compiled patterns.
 */
#include "upload/uploadanswer.h"

#include <QRegularExpression>
#include <QUrl>

#include <climits>

#include "hx/hxjson.h"

namespace UploadAnswer {
namespace {

// toInt gives 0 for text it cannot convert, so the lower bound drops that together with port 0.
// Five digits can still be too many, as in 70000.
bool isPortText(const QString& digits)
{
    const int port = digits.toInt();
    return port > 0 && port <= 65535;
}

// A bracketed IPv6 literal with an optional port ("[::1]:47855"), what a
// back end bound to an IPv6 address answers; no zone index, nothing else.
bool isBracketedIpv6(const QString& host)
{
    static const QRegularExpression pattern(QStringLiteral("^\\[([0-9A-Fa-f:.]+)\\](?::([0-9]{1,5}))?$"));
    const QRegularExpressionMatch match = pattern.match(host);
    if (!match.hasMatch() || (match.hasCaptured(2) && !isPortText(match.captured(2))))
        return false;
    const QUrl url(QStringLiteral("http://") + host + QLatin1Char('/'), QUrl::StrictMode);
    return url.isValid() && url.host().contains(QLatin1Char(':'));
}

// An unsigned decimal that leaves room for the next part's index.
bool parsePartNumber(const QString& text, int* value)
{
    // Ten digits, at most 9999999999, cannot overflow the qint64 below, so the range test sees the
    // true number.
    if (text.isEmpty() || text.size() > 10)
        return false;
    // toLongLong would also take a sign or surrounding blanks; only ASCII digits may pass.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const qint64 number = text.toLongLong();
    // INT_MAX itself is refused because readLastPart adds one: 2147483646 still gives 2147483647,
    // the largest int.
    if (number >= INT_MAX)
        return false;
    *value = static_cast<int>(number);
    return true;
}

// The root object of an answer; false when the body is no JSON object.
bool readObject(const QByteArray& body, HxJsonDocument* doc, HxJsonObject* root)
{
    if (!doc->loadFromData(body))
        return false;
    *root = doc->rootObject();
    return root->isValid() && root->isObject();
}

} // namespace

bool isPlainHostName(const QString& host)
{
    if (host.startsWith(QLatin1Char('[')))
        return isBracketedIpv6(host);
    // The character set has no "/", "@" or "?", and an empty host fails too. The port may still
    // read 99999 here, so its range is tested below.
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9.\\-]+(:[0-9]{1,5})?$"));
    if (!pattern.match(host).hasMatch())
        return false;
    const qsizetype colon = host.indexOf(QLatin1Char(':'));
    return colon < 0 || isPortText(host.mid(colon + 1));
}

// A line break would end the header line, so one control character refuses the whole token.
bool isUsableToken(const QString& token)
{
    for (const QChar c : token) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// Works on the text, not on parsed JSON, so a body that does not parse is masked too. An empty
// tokenValue must skip the loop: every text contains the empty string, and it would never end.
QString bodyForLog(const QByteArray& body, const QString& tokenValue)
{
    // The second group takes a quoted string with its escapes, or a bare scalar up to a delimiter.
    // A brace cannot start it, so in {"token":{"token":"abc"}} the outer member is passed over and
    // the inner value is emptied.
    static const QRegularExpression tokenMember(QStringLiteral(
        "(\"token\"\\s*:\\s*)(\"(?:[^\"\\\\]|\\\\.)*\"|[^\\s,{}\\[\\]\"]+)"));
    QString text = QString::fromUtf8(body);
    text.replace(tokenMember, QStringLiteral("\\1\"\""));
    // One pass leaves "SECRET" of "SESECRETCRET": removed until none is
    // left (every pass shortens the text).
    while (!tokenValue.isEmpty() && text.contains(tokenValue))
        text.replace(tokenValue, QString());
    return text;
}

// Checks neither the code nor the characters, so a token that readToken refuses is still found and
// can be masked.
QString tokenInAnswer(const QByteArray& body)
{
    HxJsonDocument doc;
    if (!doc.loadFromData(body))
        return QString();
    return doc.rootObject().getChildObject(QStringLiteral("data"))
        .getChildObject(QStringLiteral("token"))
        .get(QStringLiteral("token"));
}

TokenResult readToken(const QByteArray& body, QString* token)
{
    HxJsonDocument doc;
    if (!doc.loadFromData(body))
        return TokenResult::NotJson;
    const HxJsonObject answer = doc.rootObject().getChildObject(QStringLiteral("data"));
    const HxJsonObject object = answer.getChildObject(QStringLiteral("token"));
    // The code is compared as text and comes first: with any other code the token is not even
    // read.
    if (answer.get(QStringLiteral("code")) != QLatin1String("1") || !object.isValid() ||
        !object.isObject())
        return TokenResult::NoToken;
    const QString value = object.get(QStringLiteral("token"));
    if (!isUsableToken(value))
        return TokenResult::Unusable;
    *token = value;
    return TokenResult::Ok;
}

InitiateResult readInitiate(const QByteArray& body, Initiate* out)
{
    HxJsonDocument doc;
    HxJsonObject root;
    if (!readObject(body, &doc, &root))
        return InitiateResult::NotJson;
    // A missing zone reads as empty, which the host check refuses.
    out->zone = root.get(QStringLiteral("zone"));
    if (!isPlainHostName(out->zone))
        return InitiateResult::ZoneRefused;
    out->uploadId = root.get(QStringLiteral("uploadid"));
    out->chunk = root.get(QStringLiteral("chunk"));
    return InitiateResult::Ok;
}

// "7" gives 8; an empty, signed or too large number gives 0 and still returns true. On false *next
// keeps its value.
bool readLastPart(const QByteArray& body, int* next)
{
    HxJsonDocument doc;
    HxJsonObject root;
    if (!readObject(body, &doc, &root))
        return false;
    // Without a usable last part the upload starts again from part 0: the
    // service holds no unbroken run of parts that could be trusted.
    int last = 0;
    *next = parsePartNumber(root.get(QStringLiteral("partnumber")), &last) ? last + 1 : 0;
    return true;
}

// A status other than "0", or none, counts as not stored and still returns true.
bool readFileStatus(const QByteArray& body, bool* stored)
{
    HxJsonDocument doc;
    HxJsonObject root;
    if (!readObject(body, &doc, &root))
        return false;
    *stored = root.get(QStringLiteral("filestatus")) == QLatin1String("0");
    return true;
}

// The status counts only after a completed transfer: 200 with transferred false is Failed.
CompleteResult readComplete(bool transferred, unsigned int status)
{
    if (transferred && status == 200)
        return CompleteResult::Stored;
    if (transferred && status == 403)
        return CompleteResult::TokenRefused;
    return CompleteResult::Failed;
}

} // namespace UploadAnswer
