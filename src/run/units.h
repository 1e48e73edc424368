#pragma once

// The linear unit of the points' coordinates, as the surveyor names it (--units): the LandXML
// names it, and volumes and areas are reported in its cube and square. Nothing is converted.

#include <string>
#include <string_view>

#include "util/error.h"

namespace morvex {

enum class LinearUnit { kMetre, kFoot, kUsSurveyFoot };

// "meters" (or "metres", the default), "feet" or "us-feet"; throws Error naming the choices for
// any other word.
inline LinearUnit ParseLinearUnit(std::string_view word) {
    if (word == "meters" || word == "metres") return LinearUnit::kMetre;
    if (word == "feet") return LinearUnit::kFoot;
    if (word == "us-feet") return LinearUnit::kUsSurveyFoot;
    throw Error("--units \"" + std::string(word) +
                "\" is not a unit: choose meters (the default), feet or us-feet");
}

}  // namespace morvex
