#include "core/async.h"
#include "platform/confined_fs.h"
#include "services/executor/edit_blocks.h"
#include "services/executor/executor.h"
#include "services/executor/text_file.h"
#include "services/executor/workspace_path.h"

#include <QFile>

namespace {

ToolExecResult applyToFile(const QString &root, const QString &path, const QString &written, const QString &patch)
{
    // Read and written through the folder that was checked: a swap of its path meanwhile changes
    // nothing the patch touches. A folder (the root too, when no path is given) is no file to
    // patch either.
    const workspace_path::Place place = workspace_path::locate(root, path); // outside, this throws its refusal
    const platform::confined::Kind kind = place.isFolder() || !place.inFolder()
                                              ? platform::confined::Kind::Missing
                                              : platform::confined::kindOf(place.folder, place.name(), false);
    if (kind == platform::confined::Kind::Missing || kind == platform::confined::Kind::Folder)
        return executor::failure(QStringLiteral("no such file: ") + written
                                 + QStringLiteral(" (use write_file for a new file)"));
    QString text;
    try {
        std::error_code error;
        const std::optional<platform::confined::OpenFile> opened =
            platform::confined::openForReading(place.folder, place.name(), error);
        if (!opened)
            throw std::runtime_error(error.message());
        QFile file;
        if (!opened->openIn(file))
            throw std::runtime_error(file.errorString().toStdString());
        text = text_file::readStrictUtf8(file);
    } catch (const std::exception &e) {
        return executor::failure(QStringLiteral("read failed: ") + QString::fromStdString(e.what()));
    }
    // Every block is applied in memory first; the file is written only when all of them applied.
    const edit_blocks::Outcome outcome = edit_blocks::applyPatch(text, patch);
    if (!outcome.ok())
        return executor::failure(outcome.refusal);
    try {
        text_file::writeWhole(place.folder, place.name(), outcome.result->text);
    } catch (const std::exception &e) {
        return executor::failure(QString::fromStdString(e.what()));
    }
    return ToolExecResult{QStringLiteral("applied %1 edit(s) to %2").arg(outcome.result->applied).arg(written), true};
}

} // namespace

QCoro::Task<ToolExecResult> LocalToolExecutor::applyPatch(Json args)
{
    // The path as written, for the texts the agent reads; the plain text, for finding the file.
    const QString written = executor::quotedArg(args, "path");
    const QString path = executor::textArg(args, "path", QString());
    const QString patch = executor::textArg(args, "patch", QString());
    // Locating, reading, matching and writing a large file stay off the UI thread. The task is a
    // named local: GCC 12 destroys a lambda temporary inside a co_await expression twice.
    auto work = async::runOnWorker(
        [root = m_root, path, written, patch] { return applyToFile(root, path, written, patch); });
    co_return co_await std::move(work);
}
