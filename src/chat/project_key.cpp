/*
 * Derives a project key for a workspace folder by asking git, first for the origin remote's URL,
 * then for the repository's top-level folder, and hashing whichever answered. gitOutput runs one
 * git command under a time budget and folds every failure (another ending, a nonzero exit,
 * truncated output, a thrown error) into an empty text. projectKey therefore only tests for
 * emptiness before falling back. normalizeGitOutput makes equal remotes compare equal, and keyFor
 * turns the result into the short key.
 */
#include "chat/project_key.h"

#include "core/text_util.h"
#include "services/process_runner.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QStandardPaths>

namespace project_key {

namespace {

// What one git command printed, normalised; empty when it failed in any way.
QCoro::Task<QString> gitOutput(QString git, QStringList arguments, int budgetMs)
{
    proc::RunRequest request;
    request.program = std::move(git);
    request.arguments = std::move(arguments);
    request.budgetMs = budgetMs;
    try {
        const proc::RunOutcome outcome = co_await proc::run(std::move(request));
        // Truncated output counts as failure too, so a cut-off URL never becomes a key.
        if (outcome.ending != proc::Ending::Exited || outcome.exitCode != 0 || outcome.out.truncated())
            co_return QString();
        co_return normalizeGitOutput(outcome.out.text());
    } catch (...) {
        co_return QString();
    }
}

} // namespace

QString normalizeGitOutput(const QString &output)
{
    // The ".git" is removed before the slashes, so "Repo.GIT" becomes "repo" while "repo.git/"
    // becomes "repo.git".
    static const QRegularExpression dotGit(QStringLiteral("\\.git\\z"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression slashes(QStringLiteral("/+\\z"));
    QString text = text::trimmed(output);
    text.remove(dotGit);
    text.remove(slashes);
    return text.toLower();
}

std::optional<QString> keyFor(const QString &normalized)
{
    if (normalized.isEmpty())
        return std::nullopt;
    const QByteArray digest = QCryptographicHash::hash(normalized.toUtf8(), QCryptographicHash::Sha256);
    // Sixteen hex digits are the first eight bytes of the digest.
    return QStringLiteral("git:") + QString::fromLatin1(digest.toHex().left(16));
}

QCoro::Task<std::optional<QString>> projectKey(QString folder, int budgetMs)
{
    const QString git = QStandardPaths::findExecutable(QStringLiteral("git"));
    if (git.isEmpty())
        co_return std::nullopt;
    const QStringList origin = {QStringLiteral("-C"), folder, QStringLiteral("config"), QStringLiteral("--get"),
                                QStringLiteral("remote.origin.url")};
    QString found = co_await gitOutput(git, origin, budgetMs);
    // With no origin the key comes from the top-level path instead, so such a repository still
    // gets a key, but one tied to this folder rather than shared by clones.
    if (found.isEmpty()) {
        const QStringList top = {QStringLiteral("-C"), folder, QStringLiteral("rev-parse"),
                                 QStringLiteral("--show-toplevel")};
        found = co_await gitOutput(git, top, budgetMs);
    }
    co_return keyFor(found);
}

} // namespace project_key
