#include "core/project_rules.h"
#include "core/text_util.h"

#include "platform/confined_read.h"

#include <QDir>
#include <QFileInfo>

namespace project_rules {

namespace {

bool isBlank(const QString &s)
{
    return text::trimmed(s).isEmpty();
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
// (a link out of it, a pipe, a device, a folder, a file with a second link), unreadable or blank.
// A link that stays inside is followed: the path is resolved first, and the resolved path is then
// opened without following links and checked as opened, so a link swapped in meanwhile is refused.
std::optional<QString> readOne(const QString &root, const QString &relative)
{
    const QString resolved = QFileInfo(QDir(root).filePath(relative)).canonicalFilePath();
    if (resolved.isEmpty())
        return std::nullopt;
    const std::optional<QByteArray> bytes = platform::readFileInside(resolved, root, maxBytes);
    if (!bytes)
        return std::nullopt;
    // fromUtf8 turns malformed and cut sequences into U+FFFD.
    const QString text = keepCodePoints(QString::fromUtf8(*bytes), maxCodePoints);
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
