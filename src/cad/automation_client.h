#pragma once

// The automation client that reaches a real CAD application on this platform. On Windows it is
// the COM client of cad/com/; Linux has no CAD application to reach, and the DXF drawing
// stands in for one there.

#include <memory>

#include "cad/automation.h"

namespace morvex::cad {

// The platform's client, or null where the platform has none. Throws morvex::Error when the
// platform has one but it cannot start (COM refused to initialise on this thread).
std::unique_ptr<AutomationSystem> MakeAutomationClient();

}  // namespace morvex::cad
