#include "services/clipboard_image.h"

#include "core/async.h"
#include "services/process_runner.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>

namespace clipboard_image {

namespace {

constexpr int ProbeBudgetMs = 15'000;
const QString OutVariable = QStringLiteral("BRINDLET_PASTE_OUT");

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray encodePng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return {};
    return bytes;
}

QCoro::Task<ClipboardImageResult> readDesktopClipboard()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        co_return ClipboardImageResult{std::nullopt, true};
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    if (!data)
        co_return ClipboardImageResult{};
    // A PNG on the clipboard is taken as it is; any other image is converted.
    if (data->hasFormat(QStringLiteral("image/png"))) {
        const QByteArray png = data->data(QStringLiteral("image/png"));
        if (isPng(png))
            co_return ClipboardImageResult{png, false};
    }
    if (!data->hasImage())
        co_return ClipboardImageResult{};
    const QImage image = qvariant_cast<QImage>(data->imageData());
    if (image.isNull())
        co_return ClipboardImageResult{};
    auto encoding = async::runOnWorker([image] { return encodePng(image); });
    const QByteArray png = co_await std::move(encoding);
    if (!isPng(png))
        co_return ClipboardImageResult{};
    co_return ClipboardImageResult{png, false};
}

} // namespace

bool isPng(const QByteArray &bytes)
{
    return bytes.size() > 8 && bytes.startsWith("\x89PNG");
}

QList<ClipboardImageProbe> systemProbes()
{
#ifdef Q_OS_WIN
    // The path comes through the environment, so that no character of it can change the script.
    return {{QStringLiteral("powershell"),
             {QStringLiteral("-NoProfile"), QStringLiteral("-STA"), QStringLiteral("-Command"),
              QStringLiteral("Add-Type -Assembly System.Windows.Forms; Add-Type -Assembly System.Drawing; "
                             "$i=[Windows.Forms.Clipboard]::GetImage(); if($i){$i.Save($env:BRINDLET_PASTE_OUT,"
                             "[System.Drawing.Imaging.ImageFormat]::Png); exit 0} else {exit 1}")}}};
#else
    return {};
#endif
}

QCoro::Task<ClipboardImageResult> runProbes(QList<ClipboardImageProbe> probes, int budgetMs)
{
    bool started = false;
    for (const ClipboardImageProbe &probe : probes) {
        const QString program = QStandardPaths::findExecutable(probe.command);
        if (program.isEmpty())
            continue;
        // A folder of our own (0700) rather than a guessable name in the shared temporary folder;
        // removed with everything in it when this pass of the loop ends, whatever happened.
        QTemporaryDir folder(QDir::tempPath() + QLatin1String("/brindlet-XXXXXX"));
        if (!folder.isValid()) {
            started = true; // the failure is ours, not a missing tool
            continue;
        }
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        const QString out = folder.filePath(QStringLiteral("brindlet_paste_%1.png").arg(qint64(now.count())));
        proc::RunRequest request;
        request.program = program;
        for (QString argument : probe.args)
            request.arguments.append(argument.replace(QLatin1String("{OUT}"), out));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(OutVariable, out);
        request.environment = environment;
        request.budgetMs = budgetMs;
        auto running = proc::run(std::move(request));
        const proc::RunOutcome outcome = co_await std::move(running);
        if (!outcome.started())
            continue;
        started = true;
        if (outcome.ending != proc::Ending::Exited || outcome.exitCode != 0)
            continue;
        const QByteArray bytes = readAll(out);
        if (isPng(bytes))
            co_return ClipboardImageResult{bytes, false};
    }
    co_return ClipboardImageResult{std::nullopt, !started};
}

QCoro::Task<ClipboardImageResult> readClipboardImage()
{
    try {
        const QList<ClipboardImageProbe> probes = systemProbes();
        if (probes.isEmpty()) {
            auto reading = readDesktopClipboard();
            co_return co_await std::move(reading);
        }
        auto probing = runProbes(probes, ProbeBudgetMs);
        co_return co_await std::move(probing);
    } catch (...) {
        co_return ClipboardImageResult{};
    }
}

} // namespace clipboard_image
