#pragma once

#include <QString>

#include <optional>

namespace platform {

// The platform name the server's update offer is asked for: "windows" or "linux".
QString updatePlatform();

// Hands a downloaded, verified installer package to the system, detached from this program:
// Windows runs "msiexec /i <path>"; Linux passes the path to the desktop's default handler for
// files (xdg-open, one argument, no shell), which opens the package installer. Gives the reason
// when it could not be started.
std::optional<QString> startInstaller(const QString &path);

} // namespace platform
