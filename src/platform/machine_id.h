#pragma once

#include <QString>

namespace platform {

// The stable id the system gives this installation, trimmed; empty when there is none.
//
// Linux reads machine-id (systemd's in /etc, else the D-Bus copy). Windows keeps its id in the
// registry, which the endpoint sensor reads with reg: there this gives the empty text.
QString installationId();

} // namespace platform
