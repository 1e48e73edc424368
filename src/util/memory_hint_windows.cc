#include "util/memory_hint.h"

namespace morvex {

// Large pages on Windows must be allocated as such (VirtualAlloc with MEM_LARGE_PAGES) and need
// the lock-pages privilege, which a surveyor's account does not hold; ordinary pages it is.
void AdviseHugePages(const void*, size_t) {}

}  // namespace morvex
