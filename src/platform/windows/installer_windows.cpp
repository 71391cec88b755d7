#include "platform/installer.h"

#include <QDir>
#include <QProcess>

namespace platform {

QString updatePlatform()
{
    return QStringLiteral("windows");
}

std::optional<QString> startInstaller(const QString &path)
{
    // msiexec parses its own command line; the path goes as one argument, never through cmd.
    if (!QProcess::startDetached(QStringLiteral("msiexec"), {QStringLiteral("/i"), QDir::toNativeSeparators(path)}))
        return QStringLiteral("msiexec could not be started");
    return std::nullopt;
}

} // namespace platform
