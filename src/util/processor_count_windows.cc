/*
 * Counts the set bits of the process affinity mask, with the hardware's thread count as the
 * fallback.
 */
#include <windows.h>

#include <bit>
#include <thread>

#include "util/processor_count.h"

namespace morvex {

int UsableProcessorCount() {
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0 && process != 0) {
        return std::popcount(static_cast<unsigned long long>(process));
    }
    const unsigned count = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when it cannot tell.
    return count > 0 ? static_cast<int>(count) : 1;
}

}  // namespace morvex
