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

int wordCount(const QString &answer)
{
    static const QRegularExpression space(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    const QString t = text::trimmed(answer);
    return t.isEmpty() ? 0 : int(t.split(space).size());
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
