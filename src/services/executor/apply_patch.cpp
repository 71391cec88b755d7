#include "core/async.h"
#include "services/executor/edit_blocks.h"
#include "services/executor/executor.h"
#include "services/executor/text_file.h"

#include <QFileInfo>

namespace {

ToolExecResult applyToFile(const QString &resolved, const QString &written, const QString &patch)
{
    // A folder (the root too, when no path is given) is no file to patch either.
    const QFileInfo info(resolved);
    if (!info.exists() || info.isDir())
        return executor::failure(QStringLiteral("no such file: ") + written
                                 + QStringLiteral(" (use write_file for a new file)"));
    QString text;
    try {
        text = text_file::readStrictUtf8(resolved);
    } catch (const std::exception &e) {
        return executor::failure(QStringLiteral("read failed: ") + QString::fromStdString(e.what()));
    }
    // Every block is applied in memory first; the file is written only when all of them applied.
    const edit_blocks::Outcome outcome = edit_blocks::applyPatch(text, patch);
    if (!outcome.ok())
        return executor::failure(outcome.refusal);
    try {
        text_file::writeWhole(resolved, outcome.result->text);
    } catch (const std::exception &e) {
        return executor::failure(QString::fromStdString(e.what()));
    }
    return ToolExecResult{QStringLiteral("applied %1 edit(s) to %2").arg(outcome.result->applied).arg(written), true};
}

} // namespace

QCoro::Task<ToolExecResult> LocalToolExecutor::applyPatch(Json args)
{
    const QString written = executor::quotedArg(args, "path");
    // A path outside the workspace throws its refusal.
    const QString resolved = resolve(executor::textArg(args, "path", QString()));
    const QString patch = executor::textArg(args, "patch", QString());
    // Reading, matching and writing a large file stay off the UI thread. The task is a named local:
    // GCC 12 destroys a lambda temporary inside a co_await expression twice.
    auto work = async::runOnWorker([resolved, written, patch] { return applyToFile(resolved, written, patch); });
    co_return co_await std::move(work);
}
