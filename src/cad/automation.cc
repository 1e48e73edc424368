/*
 * Holds the default Add3DPoly, which rejects any vertex list without reading it.
 */
#include "cad/automation.h"

#include "util/error.h"

namespace morvex::cad {

Polyline3DEntity& ModelSpace::Add3DPoly(std::span<const double> /*xyz*/) {
    throw Error("this drawing cannot hold 3-D polylines");
}

}  // namespace morvex::cad
