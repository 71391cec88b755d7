#include "platform/shell_host.h"

namespace platform {
QStringList bashCandidates()
{
    // Git for Windows puts its bash in one of these when it is not on PATH.
    return {
        QStringLiteral("bash"),
        QStringLiteral("C:\\Program Files\\Git\\bin\\bash.exe"),
        QStringLiteral("C:\\Program Files\\Git\\usr\\bin\\bash.exe"),
        QStringLiteral("C:\\Program Files (x86)\\Git\\bin\\bash.exe"),
    };
}
} // namespace platform
