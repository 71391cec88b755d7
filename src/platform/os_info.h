#pragma once

#include <QString>

namespace platform {
// The operating system the client runs on, as the server expects it: "windows" or "linux".
QString clientOs();
} // namespace platform
