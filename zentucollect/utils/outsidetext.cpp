#include "utils/outsidetext.h"

QString outsideText(const QByteArray& text)
{
    if (text.size() <= kOutsideTextLogBytes)
        return QString::fromUtf8(text);
    int cut = kOutsideTextLogBytes;
    // Back to the first byte of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text.at(cut)) & 0xc0) == 0x80)
        --cut;
    return QString::fromUtf8(text.constData(), cut) + QStringLiteral("... (%1 bytes in all)").arg(text.size());
}

QString outsideText(const QString& text)
{
    // A text of at most 4096 / 3 units fits whatever its characters.
    if (text.size() <= kOutsideTextLogBytes / 3)
        return text;
    return outsideText(text.toUtf8());
}
