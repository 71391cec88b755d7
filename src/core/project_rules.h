#pragma once

#include "core/async.h"

#include <QString>
#include <QStringList>

#include <optional>

// Standing instructions for the agent kept in the workspace folder.
namespace project_rules {

inline constexpr qint64 maxBytes = 24000;
inline constexpr int maxCodePoints = 6000;

// The rule files, looked for in this order, relative to the workspace.
QStringList ruleFiles();

// The text of the first usable rule file of the workspace, or none. Only regular files with a single
// link whose resolved path lies inside the workspace are read, never one swapped for a link while
// it is read. Never fails.
QCoro::Task<std::optional<QString>> readProjectRules(std::optional<QString> workspace);

// The same work, done on the calling thread.
std::optional<QString> readProjectRulesNow(const QString &workspace);

} // namespace project_rules
