#include "chat/artifact_rules.h"

#include "core/text_util.h"

#include <QRegularExpression>

namespace artifact_rules {

std::optional<QString> latestAnswer(const QList<ChatMessage> &messages)
{
    for (auto it = messages.crbegin(); it != messages.crend(); ++it)
        if (it->role == QLatin1String("assistant"))
            return it->content;
    return std::nullopt;
}

namespace {

// What "\s" matches with Unicode properties: tab, line feed, vertical tab, form feed, carriage
// return, next line, the Mongolian vowel separator and every separator (spaces, the line and the
// paragraph separator).
bool isSpaceBetweenWords(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= 0x09 && u <= 0x0D)
        return true;
    if (u < 0x80)
        return u == 0x20;
    if (u == 0x85 || u == 0x180E)
        return true;
    const QChar::Category cat = c.category();
    return cat == QChar::Separator_Space || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph;
}

} // namespace

int wordCount(const QString &answer)
{
    // One pass without copies: an answer can be megabytes long.
    const auto blank = [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); };
    qsizetype begin = 0;
    qsizetype end = answer.size();
    while (begin < end && blank(answer.at(begin)))
        ++begin;
    while (end > begin && blank(answer.at(end - 1)))
        --end;
    if (begin == end)
        return 0;
    // The pieces between runs of space: one more than the runs, as a split would give.
    int words = 1;
    bool inSpace = false;
    for (qsizetype i = begin; i < end; ++i) {
        const bool space = isSpaceBetweenWords(answer.at(i));
        if (space && !inSpace)
            ++words;
        inSpace = space;
    }
    return words;
}

QString shortName(const std::optional<QString> &model)
{
    static const QRegularExpression gguf(QStringLiteral("\\.gguf$"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression quant(QStringLiteral("[._-]Q\\d.*$"));
    QString s = model.value_or(QString());
    s.remove(gguf);
    s.remove(quant);
    return s;
}

namespace {

qsizetype lastSeparator(const QString &path)
{
    return std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
}

} // namespace

QString baseName(const QString &path)
{
    const qsizetype at = lastSeparator(path);
    return at < 0 ? path : path.mid(at + 1);
}

QString dirName(const QString &path)
{
    const qsizetype at = lastSeparator(path);
    return at <= 0 ? QString() : path.left(at);
}

QString toolLabel(const QString &tool)
{
    QString s = tool;
    s.replace(QLatin1Char('_'), QLatin1Char(' '));
    return s;
}

bool hasPreview(const std::optional<QString> &preview)
{
    return preview && !text::trimmed(*preview).isEmpty();
}

QList<RunCard> testCards(const QList<RunCard> &cards)
{
    QList<RunCard> out;
    for (const RunCard &c : cards)
        if (c.kind == CardKind::test)
            out.append(c);
    return out;
}

} // namespace artifact_rules
