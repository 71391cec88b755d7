#pragma once

namespace platform {
// Hands memory the process has freed back to the system. After a large transient structure (the
// JSON tree of a stored history) is gone, the allocator keeps its pages otherwise, and the process
// stays as large as it was at its peak.
void releaseFreedMemory();
} // namespace platform
