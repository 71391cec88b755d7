// Runs one client tool from a shell, as the agent's call would run it:
//
//   bx-try-tool <workspace> <tool> '<json args>'
//
// and prints the result's JSON ({"observation": ..., "success": ...}) on one line. The exit code
// is 0 when the tool succeeded, 1 when it answered with a failure and 2 for a wrong command line.
// The administrator password prompt answers none, so a command that needs it is blocked.

#include "core/async.h"
#include "core/json_util.h"
#include "services/executor/executor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <optional>

namespace {

QCoro::Task<> runTool(QString workspace, QString tool, Json args)
{
    LocalToolExecutor executor(
        workspace, []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }, [] {});
    auto running = executor.execute(tool, std::move(args));
    const ToolExecResult result = co_await std::move(running);
    const QByteArray line = json::dump(result.toJson()) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
    QCoreApplication::exit(result.success ? 0 : 1);
}

int usage(const char *why)
{
    std::fprintf(stderr, "bx-try-tool: %s\nusage: bx-try-tool <workspace> <tool> '<json args>'\n", why);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4)
        return usage("three arguments are needed");
    const QString workspace = QDir::cleanPath(QFileInfo(arguments.at(1)).absoluteFilePath());
    const std::optional<Json> args = json::tryParse(arguments.at(3).toUtf8());
    if (!args)
        return usage("the arguments are not JSON");
    // Started once the loop runs, so that a tool that answers at once can still end the loop.
    QTimer::singleShot(0, &app, [workspace, tool = arguments.at(2), args = *args] {
        async::spawn(runTool(workspace, tool, args));
    });
    return QCoreApplication::exec();
}
