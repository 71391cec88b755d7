#include "platform/shell_host.h"

namespace platform {
QStringList bashCandidates()
{
    return {QStringLiteral("bash")};
}
} // namespace platform
