#include "platform/memory.h"

#include <cstdlib> // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {
void releaseFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0); // every arena, and the free pages inside them
#endif
}
} // namespace platform
