#include "core/project_rules.h"
#include "core/text_util.h"

#include "core/json_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace project_rules {

namespace {

bool isBlank(const QString &s)
{
    return text::trimmed(s).isEmpty();
}

bool insideFolder(const QString &path, const QString &folder)
{
#ifdef Q_OS_WIN
    const Qt::CaseSensitivity cs = Qt::CaseInsensitive;
#else
    const Qt::CaseSensitivity cs = Qt::CaseSensitive;
#endif
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix, cs);
}

QString keepCodePoints(const QString &text, int limit)
{
    int count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (count == limit)
            return text.left(i);
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return text;
}

// The text of one rule file, or none when it is missing, not a regular file inside the workspace
// (a link out of it, a pipe, a device, a folder), unreadable or blank.
std::optional<QString> readOne(const QString &root, const QString &relative)
{
    const QFileInfo info(QDir(root).filePath(relative));
    if (!info.exists())
        return std::nullopt;
    const QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty() || !insideFolder(resolved, root))
        return std::nullopt;
    const QFileInfo target(resolved);
    if (!target.isFile())
        return std::nullopt;
    QFile file(resolved);
    if (!file.open(QIODevice::ReadOnly) || file.isSequential())
        return std::nullopt;
    const QByteArray bytes = file.read(maxBytes);
    // fromUtf8 turns malformed and cut sequences into U+FFFD.
    const QString text = keepCodePoints(QString::fromUtf8(bytes), maxCodePoints);
    if (isBlank(text))
        return std::nullopt;
    return text;
}

} // namespace

QStringList ruleFiles()
{
    return {QStringLiteral("BRINDLET.md"), QStringLiteral("AGENTS.md"), QStringLiteral(".brindlet/rules.md"),
            QStringLiteral(".quillmarsh/rules.md")};
}

std::optional<QString> readProjectRulesNow(const QString &workspace)
{
    if (isBlank(workspace))
        return std::nullopt;
    try {
        const QString root = QFileInfo(workspace).canonicalFilePath();
        if (root.isEmpty())
            return std::nullopt;
        for (const QString &relative : ruleFiles()) {
            try {
                if (auto text = readOne(root, relative))
                    return text;
            } catch (...) {
                // Skip to the next file.
            }
        }
    } catch (...) {
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> readProjectRules(std::optional<QString> workspace)
{
    if (!workspace || isBlank(*workspace))
        co_return std::nullopt;
    // Named locals rather than temporaries inside the co_await: GCC 12 destroys such temporaries
    // twice.
    const QString folder = *workspace;
    auto read = [folder] { return readProjectRulesNow(folder); };
    std::optional<QString> text;
    try {
        auto task = async::runOnWorker(std::move(read));
        text = co_await std::move(task);
    } catch (...) {
        text.reset();
    }
    co_return text;
}

} // namespace project_rules
