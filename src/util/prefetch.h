#pragma once

namespace morvex {

// Asks the processor to start loading `address` into the cache. Stages that visit their data in
// an order that memory cannot predict (triangles of an incremental triangulation, hashed end
// points) issue it a few items ahead, so that the waits overlap.
//
// Forced inline: GCC finds a function whose only statement is a prefetch free of effects and
// drops every call to it before inlining, so a plain inline helper would emit no prefetch at all.
[[gnu::always_inline]] inline void Prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// Prefetch, for memory that is about to be written.
[[gnu::always_inline]] inline void PrefetchForWrite(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address, 1);
#else
    (void)address;
#endif
}

}  // namespace morvex
