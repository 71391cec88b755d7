#include "platform/memory.h"

#include <windows.h>

namespace platform {
void releaseFreedMemory()
{
    // The process heap gives back what it can coalesce; the CRT's malloc sits on it.
    HeapCompact(GetProcessHeap(), 0);
}
} // namespace platform
