/*
 * Reports the client's operating system as "windows".
 */
#include "platform/os_info.h"

namespace platform {
QString clientOs()
{
    return QStringLiteral("windows");
}
} // namespace platform
