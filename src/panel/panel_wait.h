#pragma once

// The information panel's bounded wait for a busy browser, shared by the Qt window and the
// Windows window. It is bounded by a count, not by a time: the busy state is read at most 51
// times and pending events are let through at most 51 times, once after each busy read. A
// browser that is not busy ends the wait after one read and no pass.

#include <cstdint>
#include <functional>

namespace morvex {

// The largest number of busy reads (and of event passes) of one wait, less one: the wait's
// 16-bit counter runs from 0 to this value.
inline constexpr int16_t kBusyWaitLimit = 50;

// Counts of one or more waits, for the window to keep and tests to read.
struct WaitCounts {
    int busy_reads = 0;
    int event_passes = 0;
};

// Reads busy(); while that reads true, calls pass_events once and reads again, ending after the
// 51st pass without a further read. Adds what it did to `counts`. An exception from either
// function passes to the caller.
void WaitWhileBusy(const std::function<bool()>& busy, const std::function<void()>& pass_events,
                   WaitCounts& counts);

}  // namespace morvex
