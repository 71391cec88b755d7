/*
 * Derives what an output card shows for one tool call: the file name of a path, the main text, a
 * picture decoded from a data address in a fetch card's observation, whether the card can open, a
 * one-line preview, the badge and the capped text for the open card. Each function reads only what
 * it is given and keeps no state.
 */
#include "chat/output_card_rules.h"

#include "core/text_util.h"

#include <QRegularExpression>

namespace output_card {

QString base(const QString &path)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    // split always yields at least one part, so last() exists even for an empty path; "a/b\\c.txt"
    // gives "c.txt", and a trailing separator gives an empty name.
    return path.split(separators).last();
}

QString mainText(const RunCard &card)
{
    return (card.kind == CardKind::diff ? card.body : card.observation).value_or(QString());
}

QByteArray inlineImage(const RunCard &card)
{
    if (card.kind != CardKind::browser || !card.observation)
        return {};
    static const QRegularExpression dataUrl(QStringLiteral("data:image/[a-z]+;base64,([A-Za-z0-9+/=]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = dataUrl.match(*card.observation);
    if (!m.hasMatch())
        return {};
    // With AbortOnBase64DecodingErrors, input that does not decode gives no bytes at all rather
    // than a partial picture.
    auto decoded = QByteArray::fromBase64Encoding(m.captured(1).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

bool canOpen(const RunCard &card, bool hasImage)
{
    return hasImage || !text::trimmed(mainText(card)).isEmpty();
}

QString preview(const RunCard &card)
{
    const QString source = card.observation.value_or(card.body.value_or(QString()));
    qsizetype from = 0;
    // The loop runs while from <= size(), so a last line without a newline is looked at too; "\n\n
    // x\nmore" skips two blank lines and returns "  x".
    while (from <= source.size()) {
        qsizetype end = source.indexOf(QLatin1Char('\n'), from);
        if (end < 0)
            end = source.size();
        const QStringView line = QStringView(source).mid(from, end - from);
        if (!text::trimmed(line.toString()).isEmpty())
            return text::headUnits(line.toString(), 100);
        from = end + 1;
    }
    return {};
}

QString badge(const RunCard &card)
{
    switch (card.kind) {
    case CardKind::diff:
        return QStringLiteral("EDIT");
    case CardKind::terminal:
        return QStringLiteral("SHELL");
    case CardKind::test:
        return QStringLiteral("TESTS");
    case CardKind::search:
        return QStringLiteral("SEARCH");
    case CardKind::browser:
        return QStringLiteral("FETCH");
    case CardKind::tool:
        break;
    }
    return card.tool.isEmpty() ? QStringLiteral("TOOL") : card.tool.toUpper();
}

QString shownText(const QString &text)
{
    if (text.size() <= kShownChars)
        return text;
    return text::headUnits(text, kShownChars) + QStringLiteral("\n…");
}

} // namespace output_card
