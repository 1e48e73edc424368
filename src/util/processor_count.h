#pragma once

// How many processors this process may run on.

namespace morvex {

// The processors the system lets this process use (its affinity, so that a process pinned to
// two cores counts two); at least 1.
int UsableProcessorCount();

}  // namespace morvex
