/*
 * Rounds an array's start up and its end down to 2 MiB, then advises huge pages for the range
 * between.
 */
#include <sys/mman.h>

#include <cstdint>

#include "util/memory_hint.h"

namespace morvex {

void AdviseHugePages(const void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE  // Linux; other POSIX systems have no such advice
    constexpr uintptr_t kHuge = uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<uintptr_t>(data);
    // A start of 0x300000 rounds up to 0x400000.
    const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    // Without a whole aligned block, last does not exceed first.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace morvex
