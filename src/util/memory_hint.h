#pragma once

// A hint to the system about a large array's memory; it changes no result.

#include <cstddef>

namespace morvex {

// Asks for large (2 MiB) pages under the whole 2 MiB-aligned part of [data, data + bytes): a
// stage that touches such an array all over would otherwise miss the address-translation
// cache on nearly every access. Does nothing where the system offers no such hint.
void AdviseHugePages(const void* data, size_t bytes);

}  // namespace morvex
