#include "core/project_rules.h"
#include "core/text_util.h"

#include "platform/confined_fs.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QString>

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
// A link that stays inside is followed: the path is resolved first, and the names of the resolved
// path are then walked from the workspace's open folder without following any link, so a link
// swapped in meanwhile is refused.
std::optional<QString> readOne(const platform::confined::Folder &root, const QString &relative)
{
    const QDir rootDir(root.path());
    const QString resolved = QFileInfo(rootDir.filePath(relative)).canonicalFilePath();
    if (resolved.isEmpty())
        return std::nullopt;
    const QString below = rootDir.relativeFilePath(resolved);
    if (QDir::isAbsolutePath(below) || below == QLatin1String("..") || below.startsWith(QLatin1String("../")))
        return std::nullopt;
    const std::optional<QByteArray> bytes = platform::confined::readFileBelow(root, below, maxBytes);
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
        const QString rootPath = QFileInfo(workspace).canonicalFilePath();
        if (rootPath.isEmpty())
            return std::nullopt;
        // Opened once, and checked to be where it was resolved: every rule file is reached from
        // this very folder.
        const std::optional<platform::confined::Folder> root = platform::confined::openRealFolder(rootPath);
        if (!root)
            return std::nullopt;
        for (const QString &relative : ruleFiles()) {
            try {
                if (auto text = readOne(*root, relative))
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
