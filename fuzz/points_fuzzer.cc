// Fuzzes the points reader and the number conversions: no input may crash them, and what they
// accept must hold together (finite coordinates, counts that match, numbers that read back).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "survey/load_points.h"
#include "util/error.h"
#include "util/numbers.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Number conversions on the first line of the input.
    const std::string_view first = bytes.substr(0, bytes.find('\n'));
    if (const auto value = morvex::ParseStrictNumber(first)) {
        Check(std::isfinite(*value));
        Check(*morvex::ParseStrictNumber(morvex::ShortestDouble(*value)) == *value);
        const std::string text = morvex::ElevationText(*value);
        Check(text.size() >= 4 && text[text.size() - 3] == '.');
        // The lenient reading agrees with the strict one on a whole number text.
        Check(morvex::LenientLeadingNumber(first, "text") == *value);
    }
    try {
        const double lenient = morvex::LenientLeadingNumber(first, "text");
        Check(std::isfinite(lenient));
    } catch (const morvex::Error&) {
    }

    morvex::PointStore store;
    try {
        morvex::ParsePoints(bytes, "fuzz.csv", store);
    } catch (const morvex::Error&) {
        return 0;  // the field-count overflow, or bytes that are not text
    }
    Check(store.PointCount() == store.Size());
    for (int32_t i = 1; i <= store.PointCount(); ++i) {
        const auto& p = store[i];
        Check(std::isfinite(p.X) && std::isfinite(p.Y) && std::isfinite(p.Z));
        Check(!(p.X == 0.0 && p.Y == 0.0 && p.Z == 0.0));
        Check(store.Name(i).size() <= bytes.size() * 3 + 12);
    }
    morvex::ComputeExtents(store);
    return 0;
}
