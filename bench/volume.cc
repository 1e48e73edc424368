// Cut and fill at 10^5 and 10^6 points: a survey against a level, and two surveys of the same
// site overlaid (the second one shot on its own points, with other heights; on one thread and
// on four), each beside the triangulation of the same survey, measured here. Two file orders: a
// surveyor's walk (short hops, the order a survey is shot in) and uniform random. Counters: pairs
// whose boxes meet and cells (pairs whose interiors meet) per survey triangle, the grid's entries
// per base triangle, and the overlay's own memory in bytes per survey point. A summary after the
// runs prints the ratios to the triangulation and the growth from 10^5 to 10^6.
//
// Run by hand (about a minute): build/bench/bench_volume

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/synthetic.h"
#include "tin/triangulation.h"
#include "volume/cut_fill.h"

namespace {

using morvex::PointStore;
using morvex::PointXYZ;
using morvex::TinState;

enum Order { kWalk, kRandom };
const char* const kOrderNames[] = {"walk", "random"};

// About one point per square metre; the base (seed 2) is shot on other points of the same site,
// half a metre higher on average with its own undulation.
std::vector<PointXYZ> Points(int order, int64_t n, uint64_t seed) {
    const double side = std::sqrt(static_cast<double>(n));
    std::vector<PointXYZ> points =
        order == kWalk ? morvex::testing::WalkingPoints(static_cast<size_t>(n), seed, 512000.0,
                                                        4123000.0, side)
                       : morvex::testing::UniformPoints(static_cast<size_t>(n), seed, 512000.0,
                                                        4123000.0, side, side);
    if (seed != 1) {
        for (PointXYZ& p : points) p.Z += 0.5 + std::sin((p.X - 512000.0) / 23.0);
    }
    return points;
}

// A triangulated survey, made once per case.
struct Surface {
    PointStore points;
    TinState tin;
};

const Surface& SurfaceOf(int order, int64_t n, uint64_t seed) {
    static std::map<std::tuple<int, int64_t, uint64_t>, Surface> cache;
    Surface& surface = cache[{order, n, seed}];
    if (surface.tin.Triangles.empty()) {
        morvex::testing::FillStore(surface.points, Points(order, n, seed));
        morvex::Triangulate(surface.points, surface.tin);
    }
    return surface;
}

std::map<std::string, double>& Seconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

std::string Key(const char* what, int order, int64_t n) {
    return std::string(what) + "/" + kOrderNames[order] + "/" + std::to_string(n);
}

template <class F>
void Timed(benchmark::State& state, const std::string& key, F&& run) {
    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        run();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Seconds()[key] = total / static_cast<double>(state.iterations());
}

void BM_Triangulate(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    const int64_t n = state.range(1);
    PointStore store;
    morvex::testing::FillStore(store, Points(order, n, 1));
    Timed(state, Key("triangulate", order, n), [&] {
        TinState tin;
        morvex::Triangulate(store, tin);
        benchmark::DoNotOptimize(tin.Triangles.data());
    });
    state.SetLabel(kOrderNames[order]);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_VolumeAgainstLevel(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    const int64_t n = state.range(1);
    const Surface& survey = SurfaceOf(order, n, 1);
    morvex::volume::CutFill figures;
    Timed(state, Key("level", order, n), [&] {
        figures = morvex::volume::CutFillAgainstLevel(survey.points, survey.tin.Triangles, 120.0);
        benchmark::DoNotOptimize(figures);
    });
    state.SetLabel(kOrderNames[order]);
    state.counters["triangles"] = static_cast<double>(survey.tin.Triangles.size());
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_VolumeOverlay(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    const int64_t n = state.range(1);
    const int threads = static_cast<int>(state.range(2));
    const Surface& survey = SurfaceOf(order, n, 1);
    const Surface& base = SurfaceOf(order, n, 2);
    morvex::volume::OverlayStats stats;
    morvex::volume::CutFill figures;
    Timed(state, Key(threads == 1 ? "overlay" : "overlay-threads", order, n), [&] {
        figures = morvex::volume::CutFillBetween(survey.points, survey.tin.Triangles, base.points,
                                                 base.tin.Triangles, {threads}, &stats);
        benchmark::DoNotOptimize(figures);
    });
    const auto survey_triangles = static_cast<double>(survey.tin.Triangles.size());
    const auto base_triangles = static_cast<double>(base.tin.Triangles.size());
    state.SetLabel(std::string(kOrderNames[order]) + ", " + std::to_string(threads) +
                   (threads == 1 ? " thread" : " threads"));
    state.counters["pairs_per_triangle"] =
        static_cast<double>(stats.pairs_tested) / survey_triangles;
    state.counters["cells_per_triangle"] = static_cast<double>(stats.cells) / survey_triangles;
    state.counters["clipped_per_triangle"] = static_cast<double>(stats.clipped) / survey_triangles;
    state.counters["through_grid_share"] =
        static_cast<double>(stats.through_grid) / survey_triangles;
    state.counters["entries_per_base_triangle"] =
        static_cast<double>(stats.grid_entries) / base_triangles;
    // The overlay's own arrays while it works: both networks copied (24 bytes a vertex, 12 a
    // triangle and 16 its box), the base's neighbours (12 bytes a triangle), each thread's marks
    // (4), and the grid's starts (4 bytes a cell) and entries (4).
    const double copies =
        24.0 * static_cast<double>(survey.points.VertexCount() + base.points.VertexCount()) +
        28.0 * (survey_triangles + base_triangles);
    const double bytes = copies + (12.0 + 4.0 * threads) * base_triangles +
                         4.0 * static_cast<double>(stats.grid_cells + stats.grid_entries);
    state.counters["bytes_per_point"] = bytes / static_cast<double>(n);
    state.counters["cut_m3"] = figures.cut;
    state.counters["fill_m3"] = figures.fill;
    state.SetItemsProcessed(state.iterations() * n);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (const int order : {kWalk, kRandom}) {
        for (const int64_t n : {100'000, 1'000'000}) b->Args({order, n});
    }
}

BENCHMARK(BM_Triangulate)->Apply(Sizes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VolumeAgainstLevel)->Apply(Sizes)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// The overlay on one thread, and on kThreads.
constexpr int kThreads = 4;
void OverlaySizes(benchmark::internal::Benchmark* b) {
    for (const int order : {kWalk, kRandom}) {
        for (const int64_t n : {100'000, 1'000'000}) {
            for (const int threads : {1, kThreads}) b->Args({order, n, threads});
        }
    }
}
BENCHMARK(BM_VolumeOverlay)->Apply(OverlaySizes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void PrintSummary() {
    const auto& s = Seconds();
    const auto get = [&](const std::string& key) {
        const auto it = s.find(key);
        return it == s.end() ? 0.0 : it->second;
    };
    std::printf("\nSummary (time per run; ratio = volume / triangulation of the same survey):\n");
    for (const int order : {kWalk, kRandom}) {
        for (const int64_t n : {100'000, 1'000'000}) {
            const double tri = get(Key("triangulate", order, n));
            const double level = get(Key("level", order, n));
            const double overlay = get(Key("overlay", order, n));
            const double threaded = get(Key("overlay-threads", order, n));
            if (tri == 0.0) continue;
            std::printf(
                "  %-6s %7lld points: triangulation %8.2f ms; level %7.2f ms (%.3fx, target "
                "0.2x); overlay %8.2f ms (%.2fx, target 2x), on %d threads %8.2f ms (%.2fx)\n",
                kOrderNames[order], static_cast<long long>(n), tri * 1e3, level * 1e3, level / tri,
                overlay * 1e3, overlay / tri, kThreads, threaded * 1e3, threaded / tri);
        }
        const double small = get(Key("overlay", order, 100'000));
        const double large = get(Key("overlay", order, 1'000'000));
        if (small > 0.0 && large > 0.0) {
            std::printf("  %-6s overlay from 10^5 to 10^6 points: %.1fx the time (10x is linear)\n",
                        kOrderNames[order], large / small);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    PrintSummary();
    benchmark::Shutdown();
    return 0;
}
