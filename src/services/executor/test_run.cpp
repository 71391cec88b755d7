#include "services/executor/test_run.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <stdexcept>

namespace test_run {

namespace {

constexpr qsizetype LineCap = 64 * 1024;

// The leading \b keeps "x12 passed" from counting 12.
const QRegularExpression &countRe()
{
    static const QRegularExpression re(QStringLiteral(R"(\b(\d+)\s+(passed|failed|errors?|skipped)\b)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

void appendCapped(QString &line, QStringView piece)
{
    if (line.size() < LineCap)
        line += piece.left(LineCap - line.size());
}

} // namespace

QString detectCommand(const QString &root)
{
    // Any entry of that name counts, file or folder; the first row that holds wins.
    static const std::pair<const char *, const char *> table[] = {
        {"package.json", "npm test --silent"}, {"pyproject.toml", "pytest -q"},
        {"pytest.ini", "pytest -q"},           {"tests", "pytest -q"},
        {"go.mod", "go test ./..."},           {"Cargo.toml", "cargo test"},
    };
    const QDir dir(root);
    for (const auto &[name, command] : table) {
        if (QFileInfo::exists(dir.filePath(QLatin1StringView(name))))
            return QLatin1StringView(command);
    }
    return {};
}

bool holdsCount(QStringView line)
{
    return countRe().match(line).hasMatch();
}

QList<std::pair<QString, qint64>> counts(const QString &line)
{
    QList<std::pair<QString, qint64>> found;
    auto it = countRe().globalMatch(line);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        QString word = match.captured(2).toLower();
        if (word.endsWith(QLatin1Char('s')))
            word.chop(1);
        bool ok = false;
        const qint64 count = match.captured(1).toLongLong(&ok);
        if (!ok)
            throw std::runtime_error("the test count " + match.captured(1).toStdString() + " is too large");
        auto same = std::find_if(found.begin(), found.end(), [&](const auto &pair) { return pair.first == word; });
        if (same != found.end())
            same->second = count;
        else
            found.append({word, count});
    }
    return found;
}

QString summaryLine(const std::optional<QString> &countLine, int exitCode)
{
    const QList<std::pair<QString, qint64>> pairs = countLine ? counts(*countLine)
                                                              : QList<std::pair<QString, qint64>>();
    if (pairs.isEmpty())
        return QStringLiteral("TESTS: exit %1 (%2)")
            .arg(exitCode)
            .arg(exitCode != 0 ? QStringLiteral("FAILED") : QStringLiteral("passed"));
    QStringList parts;
    for (const auto &[word, count] : pairs)
        parts << QString::number(count) + QLatin1Char(' ') + word;
    return QStringLiteral("TESTS: ") + parts.join(QStringLiteral(", ")) + QStringLiteral(" (exit %1)").arg(exitCode);
}

void Scan::feed(Part part, QStringView chunk)
{
    Lines &lines = part == Part::Out ? m_out : m_err;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype lineEnd = chunk.indexOf(QLatin1Char('\n'), pos);
        appendCapped(lines.broken ? lines.current : lines.first,
                     lineEnd < 0 ? chunk.mid(pos) : chunk.mid(pos, lineEnd - pos));
        if (lineEnd < 0)
            return;
        if (!lines.broken) {
            lines.broken = true;
        } else {
            if (holdsCount(lines.current))
                lines.lastCounted = lines.current;
            lines.current.clear();
        }
        pos = lineEnd + 1;
    }
}

std::optional<QString> Scan::lastCountLine() const
{
    // From the last line upwards, over standard output followed directly by standard error.
    if (m_err.broken) {
        if (holdsCount(m_err.current))
            return m_err.current;
        if (m_err.lastCounted)
            return m_err.lastCounted;
    }
    const QString joined = (m_out.broken ? m_out.current : m_out.first) + m_err.first;
    if (holdsCount(joined))
        return joined;
    if (!m_out.broken)
        return std::nullopt;
    if (m_out.lastCounted)
        return m_out.lastCounted;
    if (holdsCount(m_out.first))
        return m_out.first;
    return std::nullopt;
}

} // namespace test_run
