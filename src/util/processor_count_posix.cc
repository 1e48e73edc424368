/*
 * Counts the processors in the calling thread's affinity mask, else asks the standard library.
 */
#include <sched.h>

#include <thread>

#include "util/processor_count.h"

namespace morvex {

int UsableProcessorCount() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
    const unsigned count = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when the count is unknown.
    return count > 0 ? static_cast<int>(count) : 1;
}

}  // namespace morvex
