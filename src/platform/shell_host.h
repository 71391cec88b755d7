#pragma once

#include <QStringList>

namespace platform {
// The bash programs worth trying for shell commands, in order of preference: a bare name is
// looked up on PATH, anything else is a full path.
QStringList bashCandidates();
} // namespace platform
