/*
 * Reports the fixed system name the server expects from Linux.
 */
#include "platform/os_info.h"

namespace platform {
QString clientOs()
{
    return QStringLiteral("linux");
}
} // namespace platform
