// The contour stages on the 10^6-point synthetic terrain (1 km square at survey offsets, random
// file order), cut at 100 levels, as the run makes them: GenerateContours with the segments'
// places, JoinSegments through them and the smoothing (3 passes, mended where it made a fault;
// BM_SmoothAll) each timed alone, beside the triangulation of the same points in the same run. Then
// the join on 10^5 segments of the same kind beside the join that rescans every segment after each
// match. After the runs, the ratios: the three contour stages against the triangulation, and the
// full rescan against the join.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "contour/generate_contours.h"
#include "contour/join_segments.h"
#include "contour/literal_contours.h"
#include "contour/smooth_contours.h"
#include "contour/smooth_polylines.h"
#include "support/synthetic.h"
#include "tin/triangulation.h"

namespace {

using morvex::ContourPolyline;
using morvex::ContourSegment;

constexpr size_t kPoints = 1'000'000;
constexpr int kLevels = 100;
constexpr size_t kJoinSegments = 100'000;

// Holds the output of each stage as the input of the next, so that a benchmark can time one stage
// without running those before it: points and tin feed the contours, segments and places feed the
// join, and pieces and joined feed the smoothing.
struct Site {
    morvex::PointStore points;
    morvex::TinState tin;
    double interval = 0.0;
    std::vector<ContourSegment> segments;
    std::vector<morvex::SegmentPlace> places;
    morvex::PolylinePieces pieces;
    std::vector<ContourPolyline> joined;
};

// The interval that puts kLevels levels over the site's relief.
double IntervalFor(const morvex::PointStore& points) {
    // A relief of 50 m gives an interval of 0.5 m. Flat ground would give 0.
    return (points.MaxZ - points.MinZ) / kLevels;
}

// Runs the stages in the order in which they depend on one another. The points come from seed and
// their shuffle from seed + 1, so a site is the same in every run of the program.
Site MakeSite(size_t points, uint64_t seed) {
    Site site;
    morvex::testing::FillStore(
        site.points,
        morvex::testing::Shuffled(morvex::testing::UniformPoints(points, seed), seed + 1));
    // Triangulate takes the store by mutable reference. The store it worked on is the one moved
    // back into the site, so that points and tin belong together for the stages that read both.
    morvex::PointStore copy = site.points;
    morvex::Triangulate(copy, site.tin);
    site.points = std::move(copy);
    site.interval = IntervalFor(site.points);
    morvex::GenerateContours(site.points, site.tin, site.interval, site.segments, &site.places);
    morvex::JoinSegments(site.segments, site.places, site.joined, &site.pieces);
    return site;
}

// Built on the first call, which the benchmarks make ahead of their timed loops, and then shared.
// A filter that selects just the 100k joins never builds it. The benchmarks must leave it
// unchanged, since later ones read the same object.
Site& Large() {
    static Site site = MakeSite(kPoints, 11);
    return site;
}

// The segments of a smaller site of the same terrain, cut to kJoinSegments (the highest
// levels' tail is dropped).
const std::vector<ContourSegment>& JoinInput() {
    static const std::vector<ContourSegment> segments = [] {
        size_t points = 100'000;
        // Doubles the points (100,000, then 200,000, then 400,000) until a site yields enough
        // segments, so it ends only if denser points keep giving more of them. The places are not
        // cut along with the segments, so this input suits the join that takes segments alone.
        for (;;) {
            Site site = MakeSite(points, 23);
            if (site.segments.size() >= kJoinSegments) {
                site.segments.resize(kJoinSegments);
                return site.segments;
            }
            points *= 2;
        }
    }();
    return segments;
}

void BM_Triangulate(benchmark::State& state) {
    const Site& site = Large();
    morvex::PointStore points;
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration starts again from the site's store, with the clock stopped, because
        // Triangulate may write to the one it is given.
        points = site.points;
        points.Resize(points.PointCount());
        // Constructed while the clock is stopped but destroyed at the end of the body, after it
        // has resumed, so the time includes freeing the network.
        morvex::TinState tin;
        state.ResumeTiming();
        morvex::Triangulate(points, tin);
        benchmark::DoNotOptimize(tin.Triangles.data());
    }
    state.counters["points"] = static_cast<double>(site.points.PointCount());
    state.counters["triangles"] = static_cast<double>(site.tin.TriangleCount());
}

void BM_GenerateContours(benchmark::State& state) {
    const Site& site = Large();
    // Declared outside the loop so that later iterations can reuse the storage. The counters below
    // read what the last iteration left.
    std::vector<ContourSegment> segments;
    std::vector<morvex::SegmentPlace> places;
    for (auto _ : state) {
        morvex::GenerateContours(site.points, site.tin, site.interval, segments, &places);
        benchmark::DoNotOptimize(segments.data());
    }
    // Asked of ContourLevels instead of taken as kLevels, because 100 steps have 101 ends and the
    // count depends on which of them become levels.
    state.counters["levels"] = static_cast<double>(
        morvex::ContourLevels(site.points.MinZ, site.points.MaxZ, site.interval).size());
    state.counters["segments"] = static_cast<double>(segments.size());
    // Counts the segments in use, not the vector's spare capacity, and leaves out the places.
    state.counters["result_bytes_per_point"] =
        static_cast<double>(segments.size() * sizeof(ContourSegment)) / site.points.PointCount();
}

void BM_JoinSegments(benchmark::State& state) {
    const Site& site = Large();
    std::vector<ContourPolyline> polylines;
    morvex::PolylinePieces pieces;
    for (auto _ : state) {
        morvex::JoinSegments(site.segments, site.places, polylines, &pieces);
        benchmark::DoNotOptimize(polylines.data());
    }
    state.counters["segments"] = static_cast<double>(site.segments.size());
    state.counters["polylines"] = static_cast<double>(polylines.size());
}

void BM_SmoothAll(benchmark::State& state) {
    const Site& site = Large();
    std::vector<ContourPolyline> polylines;
    size_t vertices = 0;
    morvex::SmoothContoursReport report;
    for (auto _ : state) {
        state.PauseTiming();
        // SmoothContours changes the polylines in place, so every iteration needs the unsmoothed
        // ones back. They must be the site's own joined lines, as pieces was filled by the same
        // join. The report is cleared too, so mended_units covers one run.
        polylines = site.joined;
        report = {};
        state.ResumeTiming();
        morvex::SmoothContours(polylines, site.pieces, site.places, site.points, site.tin,
                               site.interval, {}, &report);
        benchmark::DoNotOptimize(polylines.data());
    }
    state.counters["mended_units"] = static_cast<double>(report.units_reduced);
    for (const auto& p : polylines) vertices += p.Pts.size();
    state.counters["vertices_after"] = static_cast<double>(vertices);
    state.counters["result_bytes_per_point"] =
        static_cast<double>(vertices * sizeof(morvex::Vertex2D)) / site.points.PointCount();
}

void BM_JoinSegments100k(benchmark::State& state) {
    const std::vector<ContourSegment>& segments = JoinInput();
    std::vector<ContourPolyline> polylines;
    for (auto _ : state) {
        morvex::JoinSegments(segments, polylines);
        benchmark::DoNotOptimize(polylines.data());
    }
    state.counters["segments"] = static_cast<double>(segments.size());
}

// Takes the same input as BM_JoinSegments100k, so the ratio of the two means compares the
// algorithms alone.
void BM_FullRescanJoin100k(benchmark::State& state) {
    const std::vector<ContourSegment>& segments = JoinInput();
    std::vector<ContourPolyline> polylines;
    for (auto _ : state) {
        morvex::literal::JoinSegments(segments, polylines);
        benchmark::DoNotOptimize(polylines.data());
    }
    state.counters["segments"] = static_cast<double>(segments.size());
}

BENCHMARK(BM_Triangulate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GenerateContours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_JoinSegments)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SmoothAll)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_JoinSegments100k)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// A single iteration, because rescanning 10^5 segments after each match can take on the order of
// 10^10 checks.
BENCHMARK(BM_FullRescanJoin100k)->Unit(benchmark::kMillisecond)->Iterations(1);

// Keeps each benchmark's mean wall time per iteration, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Skips aggregate rows such as the mean and median, which would count repetitions
            // twice, and runs without iterations, so a stored total has a divisor above zero.
            if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
            // The bare function name, without suffixes such as "/iterations:3", so PrintRatios can
            // look it up by the plain name.
            Total& total = totals_[run.run_name.function_name];
            // Seconds over all of the run's iterations, whatever unit the table shows. Repetitions
            // add up: 6 s and 4.5 s over 3 iterations each give a mean of 10.5 / 6 = 1.75 s.
            total.seconds += run.real_accumulated_time;
            total.iterations += static_cast<double>(run.iterations);
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        const auto has = [this](const char* name) { return totals_.count(name) != 0; };
        // Throws for a name that was not recorded, so has() must be checked first.
        const auto mean = [this](const char* name) {
            const Total& total = totals_.at(name);
            return total.seconds / total.iterations;
        };
        // A filtered run may lack some of these, and a sum with a stage left out would look too
        // good, so the line is then omitted. For example, stages of 150, 50 and 100 ms beside a
        // triangulation of 1500 ms print 0.200.
        if (has("BM_Triangulate") && has("BM_GenerateContours") && has("BM_JoinSegments") &&
            has("BM_SmoothAll")) {
            const double contours =
                mean("BM_GenerateContours") + mean("BM_JoinSegments") + mean("BM_SmoothAll");
            std::printf(
                "contour stages together: %.1f ms, %.3f of the triangulation's %.1f ms "
                "(target: at most 0.25)\n",
                contours * 1e3, contours / mean("BM_Triangulate"), mean("BM_Triangulate") * 1e3);
        }
        if (has("BM_JoinSegments100k") && has("BM_FullRescanJoin100k")) {
            std::printf(
                "join at 10^5 segments: %.0f times faster than the full rescan "
                "(target: at least 1000)\n",
                mean("BM_FullRescanJoin100k") / mean("BM_JoinSegments100k"));
        }
    }

  private:
    struct Total {
        double seconds = 0.0;
        double iterations = 0.0;
    };
    std::map<std::string, Total> totals_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The reporter has to be passed in here, as the ratios come from the runs it sees.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
