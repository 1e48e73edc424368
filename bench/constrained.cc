// Breaklines as TIN edges at survey size: 10^6 points over 1 km square (about one a square
// metre) of which 10^4 strings of 11 points, 10 segments each, one string in each cell of a
// 10 m grid (a zigzag across the cell, segments of about 3 m, so each crosses a few triangles
// and no two strings meet). Two file orders: uniform random, and a survey's (cell by cell, each
// string's points in string order among the cell's other shots).
//
// Cases: Triangulate alone; Triangulate then InsertConstraints (the whole triangulation with
// breaklines); CGAL's Constrained_Delaunay_triangulation_2 (exact predicates) inserting the
// same points and segments (insert_constraints, which sorts the points spatially first). The
// summary prints the ratio with/without breaklines (target at most 1.3), the ratio to CGAL, and
// the bytes per point at the peak of each (Triangulate's own storage, and the larger of it and
// the constraint step's; target within 10% of Triangulate's).
//
// Run by hand (about a minute): build/bench/bench_constrained

#include "tin/constrained.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/synthetic.h"
#include "tin/triangulation.h"

#if MORVEX_HAVE_CGAL
#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#endif

namespace {

using morvex::ConstraintSegment;
using morvex::PointStore;
using morvex::PointXYZ;

constexpr int kCells = 100;           // per side
constexpr double kCell = 10.0;        // metres
constexpr int kStringPoints = 11;     // 10 segments
constexpr int64_t kPoints = 1000000;  // in all
constexpr double kX0 = 512000.0, kY0 = 4123000.0;

enum Order { kRandom, kSurvey };
const char* const kOrderNames[] = {"random", "survey"};

struct Input {
    std::vector<PointXYZ> points;
    std::vector<ConstraintSegment> segments;  // 1-based entries
};

// The point of string s (0-based cell r * kCells + c) at position k: a zigzag from x = 1 m to
// x = 9 m in the cell, between y = 3.5 m and y = 6.5 m.
PointXYZ StringPoint(int r, int c, int k) {
    const double x = std::round((kX0 + c * kCell + 1.0 + 0.8 * k) * 1000.0) / 1000.0;
    const double y = std::round((kY0 + r * kCell + (k % 2 == 0 ? 3.5 : 6.5)) * 1000.0) / 1000.0;
    return {x, y, std::round(morvex::testing::TerrainZ(x - kX0, y - kY0) * 1000.0) / 1000.0};
}

const Input& MakeInput(int order) {
    static std::map<int, Input> cache;
    Input& in = cache[order];
    if (!in.points.empty()) return in;
    const int strings = kCells * kCells;
    const int64_t shots = kPoints - static_cast<int64_t>(strings) * kStringPoints;
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Shots by cell, so that the survey order can take them cell by cell.
    std::vector<std::vector<PointXYZ>> by_cell(static_cast<size_t>(strings));
    for (int64_t i = 0; i < shots; ++i) {
        const double x = u(rng) * kCells * kCell, y = u(rng) * kCells * kCell;
        const int c = std::min(kCells - 1, static_cast<int>(x / kCell));
        const int r = std::min(kCells - 1, static_cast<int>(y / kCell));
        const double px = std::round((kX0 + x) * 1000.0) / 1000.0;
        const double py = std::round((kY0 + y) * 1000.0) / 1000.0;
        by_cell[static_cast<size_t>(r * kCells + c)].push_back(
            {px, py, std::round(morvex::testing::TerrainZ(x, y) * 1000.0) / 1000.0});
    }
    // Every point with its string position (-1 for a plain shot), in survey order.
    struct Tagged {
        PointXYZ p;
        int string;
        int k;
    };
    std::vector<Tagged> all;
    all.reserve(static_cast<size_t>(kPoints));
    for (int r = 0; r < kCells; ++r) {
        for (int c = 0; c < kCells; ++c) {
            const auto& cell = by_cell[static_cast<size_t>(r * kCells + c)];
            const size_t half = cell.size() / 2;
            for (size_t j = 0; j < half; ++j) all.push_back({cell[j], -1, 0});
            for (int k = 0; k < kStringPoints; ++k) {
                all.push_back({StringPoint(r, c, k), r * kCells + c, k});
            }
            for (size_t j = half; j < cell.size(); ++j) all.push_back({cell[j], -1, 0});
        }
    }
    if (order == kRandom) std::shuffle(all.begin(), all.end(), rng);
    std::vector<int32_t> entry(static_cast<size_t>(strings) * kStringPoints);
    for (size_t i = 0; i < all.size(); ++i) {
        in.points.push_back(all[i].p);
        if (all[i].string >= 0) {
            entry[static_cast<size_t>(all[i].string) * kStringPoints + all[i].k] =
                static_cast<int32_t>(i + 1);
        }
    }
    for (int s = 0; s < strings; ++s) {
        for (int k = 0; k + 1 < kStringPoints; ++k) {
            const size_t at = static_cast<size_t>(s) * kStringPoints + k;
            in.segments.push_back({entry[at], entry[at + 1], s + 1});
        }
    }
    return in;
}

std::map<std::string, double>& Seconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}
std::map<std::string, double>& BytesPerPoint() {
    static std::map<std::string, double> bytes;
    return bytes;
}

std::string Key(const char* what, int order) {
    return std::string(what) + "/" + kOrderNames[order];
}

// Runs prepare() untimed and work() timed in each iteration.
template <class Prepare, class Work>
void Timed(benchmark::State& state, const std::string& key, Prepare&& prepare, Work&& work) {
    double total = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        work();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Seconds()[key] = total / static_cast<double>(state.iterations());
}

void BM_Triangulate(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    const Input& in = MakeInput(order);
    PointStore store;
    morvex::TriangulationStats stats;
    Timed(
        state, Key("plain", order), [&] { morvex::testing::FillStore(store, in.points); },
        [&] {
            morvex::TinState tin;
            morvex::Triangulate(store, tin, stats);
            benchmark::DoNotOptimize(tin.Triangles.data());
        });
    const double per_point = static_cast<double>(stats.peak_bytes) / kPoints;
    BytesPerPoint()[Key("plain", order)] = per_point;
    state.counters["bytes_per_point"] = per_point;
    state.SetLabel(kOrderNames[order]);
}

void BM_TriangulateWithBreaklines(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    const Input& in = MakeInput(order);
    PointStore store;
    morvex::TriangulationStats stats;
    morvex::ConstraintReport report;
    size_t triangles = 0;
    Timed(
        state, Key("breaklines", order), [&] { morvex::testing::FillStore(store, in.points); },
        [&] {
            morvex::TinState tin;
            morvex::Triangulate(store, tin, stats);
            morvex::InsertConstraints(store, tin, in.segments, &report);
            triangles = tin.Triangles.size();
            benchmark::DoNotOptimize(tin.Triangles.data());
        });
    const double per_point =
        static_cast<double>(std::max(stats.peak_bytes, report.peak_bytes)) / kPoints;
    BytesPerPoint()[Key("breaklines", order)] = per_point;
    BytesPerPoint()[Key("step", order)] = static_cast<double>(report.peak_bytes) / kPoints;
    state.counters["bytes_per_point"] = per_point;
    state.counters["triangles"] = static_cast<double>(triangles);
    state.counters["removed"] = static_cast<double>(report.removed_triangles);
    state.counters["edges"] = static_cast<double>(report.edges.size());
    state.SetLabel(kOrderNames[order]);
}

// The constraint step alone, on the network of Triangulate (made untimed).
void BM_InsertConstraints(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    const Input& in = MakeInput(order);
    PointStore store;
    morvex::TinState tin;
    Timed(
        state, Key("step", order),
        [&] {
            morvex::testing::FillStore(store, in.points);
            morvex::Triangulate(store, tin);
        },
        [&] {
            morvex::InsertConstraints(store, tin, in.segments);
            benchmark::DoNotOptimize(tin.Triangles.data());
        });
    state.SetLabel(kOrderNames[order]);
}

#if MORVEX_HAVE_CGAL
void BM_CgalConstrained(benchmark::State& state) {
    using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
    using Cdt = CGAL::Constrained_Delaunay_triangulation_2<Kernel, CGAL::Default,
                                                           CGAL::Exact_predicates_tag>;
    const int order = static_cast<int>(state.range(0));
    const Input& in = MakeInput(order);
    std::vector<Kernel::Point_2> points;
    for (const PointXYZ& p : in.points) points.emplace_back(p.X, p.Y);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (const ConstraintSegment& s : in.segments) {
        pairs.emplace_back(static_cast<size_t>(s.A - 1), static_cast<size_t>(s.B - 1));
    }
    size_t faces = 0;
    Timed(
        state, Key("cgal", order), [] {},
        [&] {
            Cdt cdt;
            cdt.insert_constraints(points.begin(), points.end(), pairs.begin(), pairs.end());
            faces = cdt.number_of_faces();
            benchmark::DoNotOptimize(faces);
        });
    state.counters["triangles"] = static_cast<double>(faces);
    state.SetLabel(kOrderNames[order]);
}
#endif

BENCHMARK(BM_Triangulate)->Arg(kRandom)->Arg(kSurvey)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TriangulateWithBreaklines)
    ->Arg(kRandom)
    ->Arg(kSurvey)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_InsertConstraints)
    ->Arg(kRandom)
    ->Arg(kSurvey)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
#if MORVEX_HAVE_CGAL
BENCHMARK(BM_CgalConstrained)
    ->Arg(kRandom)
    ->Arg(kSurvey)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
#endif

void PrintSummary() {
    const auto get = [](const std::map<std::string, double>& m, const std::string& key) {
        const auto it = m.find(key);
        return it == m.end() ? 0.0 : it->second;
    };
    std::printf("\nSummary: %lld points, %d strings of %d segments (time per run):\n",
                static_cast<long long>(kPoints), kCells * kCells, kStringPoints - 1);
    for (const int order : {kRandom, kSurvey}) {
        const double plain = get(Seconds(), Key("plain", order));
        const double with = get(Seconds(), Key("breaklines", order));
        const double cgal = get(Seconds(), Key("cgal", order));
        if (plain == 0.0 || with == 0.0) continue;
        std::printf("  %-6s without %8.1f ms, with breaklines %8.1f ms: ratio %.3f (target 1.3)",
                    kOrderNames[order], plain * 1e3, with * 1e3, with / plain);
        if (cgal > 0.0) std::printf("; CGAL %8.1f ms, ratio to CGAL %.2f", cgal * 1e3, with / cgal);
        std::printf("\n         the constraint step alone %.1f ms",
                    get(Seconds(), Key("step", order)) * 1e3);
        const double bytes_plain = get(BytesPerPoint(), Key("plain", order));
        const double bytes_with = get(BytesPerPoint(), Key("breaklines", order));
        std::printf(
            "\n         bytes per point at the peak: %.1f without, %.1f with (%+.1f%%; the "
            "constraint step alone %.1f)\n",
            bytes_plain, bytes_with, (bytes_with / bytes_plain - 1) * 100,
            get(BytesPerPoint(), Key("step", order)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
