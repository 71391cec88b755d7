#include "platform/installer.h"

#include <QProcess>
#include <QStandardPaths>

namespace platform {

QString updatePlatform()
{
    return QStringLiteral("linux");
}

std::optional<QString> startInstaller(const QString &path)
{
    // The desktop's handler for the package type opens its installer; the path is one argument
    // that no shell parses.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return QStringLiteral("xdg-open was not found");
    if (!QProcess::startDetached(opener, {path}))
        return QStringLiteral("xdg-open could not be started");
    return std::nullopt;
}

} // namespace platform
