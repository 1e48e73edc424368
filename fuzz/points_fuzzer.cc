// Fuzzes the points reader and the number conversions: no input may crash them, what they
// accept must hold together (finite coordinates, counts that match, numbers that read back), and
// the reader in parts must give the one-thread reader's store, report and error.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
    std::string error;
    try {
        morvex::ParsePoints(bytes, "fuzz.csv", store);
    } catch (const morvex::Error& e) {
        error = e.what();  // the field-count overflow, or bytes that are not text
    }
    // Read in parts, cut where the input's size says, the store and the report are the same.
    morvex::PointStore parts;
    const size_t cuts[] = {size / 3, std::min(size / 3 + (size & 7), 2 * size / 3), 2 * size / 3};
    try {
        morvex::ParsePointsInParts(bytes, "fuzz.csv", parts, cuts);
        Check(error.empty());
    } catch (const morvex::Error& e) {
        Check(error == e.what());
    }
    Check(parts.PointCount() == store.PointCount() && parts.Size() == store.Size());
    Check(parts.TextBytes() == store.TextBytes());
    Check(parts.LineJumpCount() == store.LineJumpCount());
    for (int32_t i = 1; i <= store.Size(); ++i) {
        Check(std::memcmp(&parts[i], &store[i], sizeof store[i]) == 0);
        Check(parts.Name(i) == store.Name(i) && parts.Desc(i) == store.Desc(i));
        Check(parts.Line(i) == store.Line(i));
    }
    const morvex::LoadReport& a = parts.Report;
    const morvex::LoadReport& b = store.Report;
    Check(a.Skipped == b.Skipped && a.Line == b.Line && a.OnlyHeader == b.OnlyHeader);
    Check(a.Reason == b.Reason && a.Separator == b.Separator);
    Check(a.FarthestAxis == b.FarthestAxis && a.FarthestLine == b.FarthestLine);
    Check(std::memcmp(&a.Farthest, &b.Farthest, sizeof a.Farthest) == 0);
    if (!error.empty()) return 0;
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
