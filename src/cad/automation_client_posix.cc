/*
 * Gives the platform's CAD client as null; callers must test for it.
 */
#include "cad/automation_client.h"

namespace morvex::cad {

std::unique_ptr<AutomationSystem> MakeAutomationClient() { return nullptr; }

}  // namespace morvex::cad
