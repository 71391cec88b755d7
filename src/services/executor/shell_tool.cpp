#include "core/text_util.h"
#include "services/executor/executor.h"
#include "services/executor/shell_launch.h"
#include "services/process_runner.h"

#include <QRegularExpression>

namespace {

constexpr qint64 BudgetDefault = 30;
constexpr qint64 BudgetMax = 1800;
constexpr int SilenceSeconds = 120;

// The word sudo at the start of the command or after a blank, ";", "&", "|" or "(", followed by a
// blank or the end.
const QRegularExpression &sudoRe()
{
    static const QRegularExpression re(QStringLiteral(R"((?:^|[\s;&|(])sudo(?:\s|\z))"));
    return re;
}

// The program as bash reads it: a plain name or path unchanged, anything else single-quoted.
QString shellWord(const QString &word)
{
    static const QRegularExpression plain(QStringLiteral(R"(\A[A-Za-z0-9_./+-]+\z)"));
    if (plain.match(word).hasMatch())
        return word;
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// sudo reads the password line from standard input and keeps the ticket; under bash the command
// gets a standard input of its own, so that a password sudo did not need (no rule asks for it, or
// the client runs as root) is never read by the command and echoed back to the agent. PowerShell
// has no input redirection.
QString withSudo(const QString &sudo, const QString &command, bool powershell)
{
    if (powershell)
        return sudo + QStringLiteral(" -S -p '' -v && ( ") + command + QStringLiteral(" )");
    return shellWord(sudo) + QStringLiteral(" -S -p '' -v && ( ") + command + QStringLiteral(" ) </dev/null");
}

const QString PowerShellNote = QStringLiteral(
    "[note: this Windows machine has no bash (Git Bash not found) \u2014 the command ran under PowerShell. Use "
    "PowerShell syntax here: Select-String instead of grep, Get-Content instead of cat.]\n");

const QString BudgetAdvice =
    QStringLiteral(". If this was legitimately slow (an install or a large download), retry with a larger `timeout` "
                   "(up to %1s).")
        .arg(BudgetMax);
// The silence limit is the same whatever the budget: a larger one cannot help there.
const QString SilenceAdvice = QStringLiteral(
    ". The limit on silence does not depend on `timeout`, so a larger one does not help. What helps: a command "
    "that prints its progress as it works (a verbose or progress option), or running it in the background with "
    "its output sent to a file (`cmd > log 2>&1 &`) and checking that file with later commands.");

ToolExecResult killed(const QString &reason, const QString &advice, const proc::BoundedText &out)
{
    const QString output = text::tailUnits(out.text(), executor::cap::shellKilled);
    QString observation = QStringLiteral("command killed: ") + reason + advice;
    if (!text::trimmed(output).isEmpty())
        observation += QStringLiteral("\nOutput before it was killed:\n") + output;
    return executor::failure(observation);
}

} // namespace

QCoro::Task<ToolExecResult> LocalToolExecutor::runShell(Json args)
{
    const QString command = executor::textArg(args, "command", QString());
    if (command.isEmpty())
        co_return executor::failure(QStringLiteral("run_shell requires a command"));
    const qint64 budget = executor::intArg(args, "timeout", BudgetDefault, 1, BudgetMax);

    std::optional<QByteArray> passwordLine;
    if (sudoRe().match(command).hasMatch()) {
        std::optional<QString> password;
        if (m_askSudoPassword) {
            auto ask = m_askSudoPassword();
            password = co_await std::move(ask);
        }
        if (!password || password->isEmpty())
            co_return executor::blocked(
                QStringLiteral("this command needs administrator (root) access, but no password was provided."));
        passwordLine = password->toUtf8() + '\n';
    }

    auto launching = executor::shellLaunch(m_processes, command);
    executor::ShellLaunch launch = co_await std::move(launching);
    if (passwordLine)
        launch.arguments.last() = withSudo(m_processes.sudoProgram, command, launch.powershell);

    proc::RunRequest request = executor::toolRun(launch.program, launch.arguments, normalize(QString()), m_processes,
                                                 int(budget));
    // Nothing in it waits for a person: no terminal (see toolRun), no credential prompt, no editor.
    request.environment = executor::commandEnvironment();
    // Written, then standard input is closed; without a password it is empty from the start.
    request.input = passwordLine;
    request.channels = proc::Channels::Merged;
    request.onChunk = [beat = m_onActivity](proc::Stream, const QString &) {
        if (beat)
            beat();
    };
    request.silenceMs = SilenceSeconds * m_processes.secondMs;
    request.headUnits = executor::cap::shell;
    request.tailUnits = executor::cap::shellKilled;
    auto running = proc::run(std::move(request));
    const proc::RunOutcome outcome = co_await std::move(running);

    if (outcome.ending == proc::Ending::Budget)
        co_return killed(QStringLiteral("exceeded its %1s budget").arg(budget), BudgetAdvice, outcome.out);
    if (outcome.ending == proc::Ending::Silence)
        co_return killed(QStringLiteral(
                             "it printed nothing for %1s, the limit on silence (treated as wedged), and was ended")
                             .arg(SilenceSeconds),
                         SilenceAdvice, outcome.out);
    if (auto failed = executor::unfinished(outcome, QStringLiteral("the command"), int(budget)))
        co_return *failed;

    const QString output = outcome.out.totalUnits() > executor::cap::shell
                               ? outcome.out.head() + executor::truncatedMarker
                               : outcome.out.text();
    const QString exitLine = QStringLiteral("[exit %1]\n").arg(outcome.exitCode);
    if (passwordLine
        && (output.contains(QLatin1StringView("incorrect password"))
            || output.contains(QLatin1StringView("Sorry, try again"))))
        co_return ToolExecResult{exitLine + output + QStringLiteral("\n(administrator password was rejected)"), false};
    co_return ToolExecResult{(launch.powershell ? PowerShellNote : QString()) + exitLine + output,
                             outcome.exitCode == 0};
}
