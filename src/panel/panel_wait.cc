#include "panel/panel_wait.h"

namespace morvex {

void WaitWhileBusy(const std::function<bool()>& busy, const std::function<void()>& pass_events,
                   WaitCounts& counts) {
    for (int16_t i = 0; i <= kBusyWaitLimit; ++i) {
        ++counts.busy_reads;
        if (!busy()) return;
        pass_events();
        ++counts.event_passes;
    }
}

}  // namespace morvex
