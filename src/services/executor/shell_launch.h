#pragma once

#include "services/executor/executor.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>

// The shell that runs the agent's command lines: bash where there is one, else PowerShell.
namespace executor {

// The first candidate that answers "--version" with exit code 0; a bare name is looked up on
// PATH. None when no candidate qualifies.
QCoro::Task<std::optional<QString>> probeBash(QStringList candidates);

// The platform's bash, probed once for the whole process; callers that come while the probe runs
// wait for its answer.
QCoro::Task<std::optional<QString>> winBash();

struct ShellLaunch {
    QString program;
    QStringList arguments;
    bool powershell = false; // no bash was found
};

// How to start `command`: "bash -lc" with it, or PowerShell without a profile.
QCoro::Task<ShellLaunch> shellLaunch(ProcessSettings settings, QString command);

// A run of the tools' own: the program and its arguments in the folder, stopped by the settings'
// handle, ended by its wait (in the settings' seconds).
proc::RunRequest toolRun(QString program, QStringList arguments, QString folder, const ProcessSettings &settings,
                         int waitSeconds);

// The editor every child of the tools is given (git's, and EDITOR and VISUAL of a shell
// command): it ends at once without touching the file, so a program that would wait for someone
// to edit goes on or fails with its own message (git: an empty commit message aborts the commit).
inline const QString nonInteractiveEditor = QStringLiteral("true");

// The environment of the agent's shell commands and test runs: the client's own, and no way to
// wait for a person (git asks for no credentials on a terminal; the editor above).
QProcessEnvironment commandEnvironment();

// Put before every git command line of the tools, so that what git runs never depends on the
// repository's own settings (a write to .git/config must not turn a later git_status into command
// execution): no fsmonitor hook, no hooks, no pager, no editor, no external diff, no signing
// program nor signature check, no automatic maintenance, no colours, names unquoted; each of `filterDrivers` (the names of
// the repository's "filter.<name>" drivers) loses its clean, smudge and process commands, so that
// contents are taken as they are.
QStringList gitSafetyOptions(const QStringList &filterDrivers = {});

// The driver names in `git config --null --name-only --get-regexp` output of "filter.<name>.<key>"
// entries, each once.
QStringList gitFilterDrivers(const QString &configNames);

// The answer for a run that did not end on its own: it could not start, its wait ran out or it was
// stopped (each ends the run's whole process group). None when the program ended, well or not.
// `what` names it, as in "git did not finish within 30s and was stopped".
std::optional<ToolExecResult> unfinished(const proc::RunOutcome &outcome, const QString &what, int waitSeconds);

} // namespace executor
