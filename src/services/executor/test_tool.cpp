/*
 * Runs the workspace's test command, either the one given or one detected from the project files,
 * through the shell with a wait limit of 600 seconds. Each output chunk goes to a shared Scan that
 * tallies the runner's summary counts as it arrives, while only the tails of both streams are
 * kept. The result is a summary line, then the combined tail, and it succeeds only on exit code
 * zero.
 */
#include "core/text_util.h"
#include "services/executor/executor.h"
#include "services/executor/shell_launch.h"
#include "services/executor/test_run.h"
#include "services/process_runner.h"

namespace {

constexpr int WaitSeconds = 600;

} // namespace

QCoro::Task<QString> LocalToolExecutor::detectTestCmd() const
{
    co_return test_run::detectCommand(m_root);
}

QCoro::Task<ToolExecResult> LocalToolExecutor::runTests(Json args)
{
    // A missing or blank command argument falls back to detection.
    QString command = text::trimmed(executor::textArg(args, "command", QString()));
    if (command.isEmpty()) {
        auto detect = detectTestCmd();
        command = co_await std::move(detect);
    }
    if (command.isEmpty())
        co_return executor::failure(QStringLiteral("no test command given and none could be auto-detected"));

    auto launching = executor::shellLaunch(m_processes, command);
    const executor::ShellLaunch launch = co_await std::move(launching);

    // Standard output comes before standard error, so each is watched for the summary line on its
    // own and only their ends are kept.
    auto summary = std::make_shared<test_run::Scan>();
    proc::RunRequest request = executor::toolRun(launch.program, launch.arguments, normalize(QString()), m_processes,
                                                 WaitSeconds);
    request.environment = executor::commandEnvironment();
    request.onChunk = [summary](proc::Stream stream, const QString &chunk) {
        summary->feed(stream == proc::Stream::Out ? test_run::Part::Out : test_run::Part::Err, chunk);
    };
    // No head is kept, only a tail of each stream, because the counts come from the scan.
    request.headUnits = 0;
    request.tailUnits = executor::cap::tests;
    auto running = proc::run(std::move(request));
    const proc::RunOutcome outcome = co_await std::move(running);
    // When unfinished() returns a result for this outcome, that result is returned before any
    // counts are read.
    if (auto failed = executor::unfinished(outcome, QStringLiteral("the test run"), WaitSeconds))
        co_return *failed;

    const QString line = test_run::summaryLine(summary->counts(), outcome.exitCode); // throws on a huge count
    // The two tails are joined standard output first and then cut again, so the combined text
    // stays within the same cap.
    const QString output = text::tailUnits(outcome.out.tail() + outcome.err.tail(), executor::cap::tests);
    co_return ToolExecResult{line + QStringLiteral("\n\n") + output, outcome.exitCode == 0};
}
