#include "platform/machine_id.h"

namespace platform {

QString installationId()
{
    // The registry's MachineGuid is read by the endpoint sensor through reg.
    return {};
}

} // namespace platform
