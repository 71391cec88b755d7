#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

// The key under which the server keeps what it learns about one project: derived from the git
// origin of the workspace, else its top-level folder, so that clones of one repository share it.
namespace project_key {

// A whole git run may take this long; a git that hangs (a network drive, a credential helper)
// gives no key instead of holding the turn up.
inline constexpr int gitBudgetMs = 20'000;

// What git printed, normalised: trimmed, a trailing ".git" (any case) removed, then every trailing
// "/", then lower-cased. Empty means nothing.
QString normalizeGitOutput(const QString &output);

// "git:" and the first 16 hex digits of the SHA-256 of the normalised text's UTF-8 bytes; none
// for an empty text.
std::optional<QString> keyFor(const QString &normalized);

// The key of a workspace folder: its "remote.origin.url", else its "rev-parse --show-toplevel".
// A git that is missing, fails or exits with another code than 0 gives nothing. Never fails.
QCoro::Task<std::optional<QString>> projectKey(QString folder, int budgetMs = gitBudgetMs);

} // namespace project_key
