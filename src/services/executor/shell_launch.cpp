#include "services/executor/shell_launch.h"

#include "core/async.h"
#include "platform/confined_fs.h"
#include "platform/shell_host.h"
#include "services/process_runner.h"

#include <QDir>
#include <QStandardPaths>

namespace executor {

namespace {

// A candidate that hangs on "--version" is not a shell to rely on.
constexpr int ProbeBudgetMs = 10000;

QCoro::Task<> keepProbe(Completion<std::optional<QString>> kept)
{
    std::optional<QString> found;
    try {
        auto probe = probeBash(platform::bashCandidates());
        found = co_await std::move(probe);
    } catch (...) {
        // A probe that cannot run leaves PowerShell, as a probe that finds nothing does.
    }
    kept.complete(found);
}

} // namespace

QCoro::Task<std::optional<QString>> probeBash(QStringList candidates)
{
    for (const QString &candidate : candidates) {
        QString program = candidate;
        if (!QDir::isAbsolutePath(program)) {
            program = QStandardPaths::findExecutable(candidate);
            if (program.isEmpty())
                continue;
        }
        proc::RunRequest request;
        request.program = program;
        request.arguments = {QStringLiteral("--version")};
        request.budgetMs = ProbeBudgetMs;
        request.headUnits = 0;
        request.tailUnits = 0;
        auto run = proc::run(std::move(request));
        const proc::RunOutcome outcome = co_await std::move(run);
        if (outcome.ending == proc::Ending::Exited && outcome.exitCode == 0)
            co_return program;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> winBash()
{
    // Never freed: it lives as long as the process, and freeing it after the application object
    // is gone would destroy a QObject too late.
    static Completion<std::optional<QString>> *kept = nullptr;
    if (!kept) {
        kept = new Completion<std::optional<QString>>();
        async::spawn(keepProbe(*kept));
    }
    auto wait = kept->wait();
    co_return co_await std::move(wait);
}

QCoro::Task<ShellLaunch> shellLaunch(ProcessSettings settings, QString command)
{
    std::optional<QString> bash;
    if (settings.bashCandidates) {
        auto probe = probeBash(*settings.bashCandidates);
        bash = co_await std::move(probe);
    } else {
        auto probe = winBash();
        bash = co_await std::move(probe);
    }
    if (bash)
        co_return ShellLaunch{*bash, {QStringLiteral("-lc"), command}, false};
    co_return ShellLaunch{QStringLiteral("powershell"),
                          {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"),
                           command},
                          true};
}

proc::RunRequest toolRun(QString program, QStringList arguments, QString folder, const ProcessSettings &settings,
                         int waitSeconds)
{
    proc::RunRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    // Started in the folder as it is opened now, so that a swap of its path meanwhile cannot move
    // the child elsewhere; a folder that cannot be opened is left for the start to report.
    request.workingFolder = platform::confined::openFolder(folder);
    request.workingDirectory = std::move(folder);
    // Nothing the tools start may wait for the user at the client's own terminal.
    request.detachTerminal = true;
    request.budgetMs = waitSeconds * settings.secondMs;
    request.cancel = settings.stop;
    return request;
}

QProcessEnvironment commandEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0"));
    for (const char *name : {"GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "EDITOR", "VISUAL"})
        env.insert(QLatin1StringView(name), nonInteractiveEditor);
    return env;
}

std::optional<ToolExecResult> unfinished(const proc::RunOutcome &outcome, const QString &what, int waitSeconds)
{
    switch (outcome.ending) {
    case proc::Ending::CouldNotStart:
        return failure(outcome.startError);
    case proc::Ending::Budget:
    case proc::Ending::Silence:
        return failure(what + QStringLiteral(" did not finish within %1s and was stopped").arg(waitSeconds));
    case proc::Ending::Cancelled:
        return failure(what + QStringLiteral(" was stopped before it finished"));
    case proc::Ending::Exited:
    case proc::Ending::Crashed:
        break;
    }
    return std::nullopt;
}

QStringList gitSafetyOptions(const QStringList &filterDrivers)
{
    QStringList options;
    for (const char *setting :
         {"core.fsmonitor=", "core.hooksPath=/dev/null", "core.pager=cat", "diff.external=", "commit.gpgSign=false",
          "tag.gpgSign=false", "log.showSignature=false", "gc.auto=0", "maintenance.auto=false"})
        options << QStringLiteral("-c") << QString::fromLatin1(setting);
    for (const char *editor : {"core.editor=", "sequence.editor="})
        options << QStringLiteral("-c") << QLatin1StringView(editor) + nonInteractiveEditor;
    // The answer is text for the agent to read and copy: the user's "always" colours would fill it
    // with escapes, and each command's own colour setting wins over color.ui, so all are named.
    for (const char *setting :
         {"color.ui", "color.diff", "color.status", "color.branch", "color.grep", "color.interactive",
          "color.showBranch", "color.advice", "color.push", "color.remote", "color.transport"})
        options << QStringLiteral("-c") << QLatin1StringView(setting) + QStringLiteral("=never");
    // Names as they are (UTF-8), not octal-quoted, so that the file tools can open what git names.
    options << QStringLiteral("-c") << QStringLiteral("core.quotePath=false");
    for (const QString &driver : filterDrivers) {
        for (const char *key : {".clean=", ".smudge=", ".process=", ".required=false"})
            options << QStringLiteral("-c") << QStringLiteral("filter.") + driver + QLatin1StringView(key);
    }
    return options;
}

QStringList gitFilterDrivers(const QString &configNames)
{
    QStringList drivers;
    for (const QString &name : configNames.split(QLatin1Char('\0'), Qt::SkipEmptyParts)) {
        // "filter.<driver>.<key>": the driver is everything between the first and the last dot.
        const QString entry = name.trimmed();
        const qsizetype last = entry.lastIndexOf(QLatin1Char('.'));
        if (!entry.startsWith(QLatin1StringView("filter."), Qt::CaseInsensitive) || last <= 7)
            continue;
        const QString driver = entry.mid(7, last - 7);
        if (!drivers.contains(driver))
            drivers << driver;
    }
    return drivers;
}

} // namespace executor
