// Triangulate at 10^4, 10^5 and 10^6 points in three file orders: uniform random, a jittered
// 1 m grid written row by row, and a surveyor's walk (short hops), on 1, 2 and 4 threads (the
// same list each time). Beside it, CGAL's
// Delaunay_triangulation_2 with the exact-predicates kernel inserting the same points as a range
// (it sorts them spatially first), and the full-scan reference at 10^4 and 2·10^4 points.
// Counters: mean cavity size (bad triangles per insertion), triangles crossed per location, and
// the triangulation's own storage in bytes per point at its peak; on several threads the rounds
// of insertions and the share of insertions that waited for a later round. A summary after the runs
// prints the ratios to CGAL and to the full scan, and how often plain double predicates leave
// the full scan's cavity inconsistent on regular grids.
//
// Run by hand (about a minute and a half): build/bench/bench_triangulate

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/synthetic.h"
#include "tin/literal_triangulation.h"
#include "tin/triangulation.h"

#if MORVEX_HAVE_CGAL
#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#endif

namespace {

using morvex::PointStore;
using morvex::PointXYZ;

// The values travel as integer benchmark arguments and index kOrderNames, so the two lists must
// keep the same order.
enum Order { kRandom, kRows, kWalk };
const char* const kOrderNames[] = {"random", "rows", "walk"};

// Builds each set once and hands out a reference to it. The library may enter a benchmark function
// several times while it settles on an iteration count, and Morvex and CGAL have to see the same
// points. References into a std::map stay valid as other sets are added.
const std::vector<PointXYZ>& Points(int order, int64_t n) {
    static std::map<std::pair<int, int64_t>, std::vector<PointXYZ>> cache;
    auto& points = cache[{order, n}];
    // The lookup above has just created an empty vector for a new key, so empty means not built
    // yet.
    if (!points.empty()) return points;
    // About one point per square metre in every order.
    const double side = std::sqrt(static_cast<double>(n));
    switch (order) {
        case kRandom:
            points = morvex::testing::UniformPoints(static_cast<size_t>(n), 1, 512000.0, 4123000.0,
                                                    side, side);
            break;
        case kRows: {
            // For 100000 points the side is 316.2, which gives 316 columns and, rounded up, 317
            // rows: 100172 points, cut to 100000 by the resize. Rounding the rows up means the
            // resize drops points and does not append zero ones.
            const int cols = static_cast<int>(std::lround(side));
            const int rows = static_cast<int>((n + cols - 1) / cols);
            points = morvex::testing::GridPoints(rows, cols, 1.0, 0.3, 2);
            points.resize(static_cast<size_t>(n));
            break;
        }
        default:
            points = morvex::testing::WalkingPoints(static_cast<size_t>(n), 3, 512000.0, 4123000.0,
                                                    side);
            break;
    }
    return points;
}

// Seconds per run of each case, for the summary.
std::map<std::string, double>& Seconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

// What Morvex's triangulation did in each case, for the summary.
std::map<std::string, morvex::TriangulationStats>& Stats() {
    static std::map<std::string, morvex::TriangulationStats> stats;
    return stats;
}

// The benchmarks and PrintSummary must build their names alike, for example morvex/random/10000; a
// name that differs reads as a case that was not run.
std::string Key(const char* what, int order, int64_t n) {
    return std::string(what) + "/" + kOrderNames[order] + "/" + std::to_string(n);
}

// Keeps its own clock beside the library's, so that PrintSummary can read the mean afterwards.
// Whatever the callable constructs and destroys is part of the time.
template <class F>
void Timed(benchmark::State& state, const std::string& key, F&& run) {
    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        run();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // When the library calls the benchmark again with another iteration count, the later mean
    // replaces the earlier one: 0.6 s over 3 passes stores 0.2.
    Seconds()[key] = total / static_cast<double>(state.iterations());
}

void BM_Triangulate(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    const int64_t n = state.range(1);
    const int threads = static_cast<int>(state.range(2));
    PointStore store;
    morvex::testing::FillStore(store, Points(order, n));
    morvex::TriangulationStats stats;
    size_t triangles = 0;
    const std::string key = Key("morvex", order, n) + "/" + std::to_string(threads);
    Timed(state, key, [&] {
        morvex::TinState tin;
        morvex::Triangulate(store, tin, stats, {.threads = threads});
        triangles = tin.Triangles.size();
        benchmark::DoNotOptimize(tin.Triangles.data());
    });
    Stats()[key] = stats;
    state.SetLabel(std::string(kOrderNames[order]) + ", " + std::to_string(threads) + " threads");
    const double inserted = static_cast<double>(stats.inserted);
    state.counters["cavity"] = static_cast<double>(stats.bad_triangles) / inserted;
    state.counters["walk"] = static_cast<double>(stats.walk_steps) / inserted;
    state.counters["bytes_per_point"] =
        static_cast<double>(stats.peak_bytes) / static_cast<double>(n);
    state.counters["triangles"] = static_cast<double>(triangles);
    if (threads > 1) {
        state.counters["rounds"] = static_cast<double>(stats.rounds);
        state.counters["waited"] = static_cast<double>(stats.deferred) / inserted;
    }
    state.SetItemsProcessed(state.iterations() * n);
}

#if MORVEX_HAVE_CGAL
void BM_CgalRangeInsert(benchmark::State& state) {
    using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
    using Delaunay = CGAL::Delaunay_triangulation_2<Kernel>;
    const int order = static_cast<int>(state.range(0));
    const int64_t n = state.range(1);
    std::vector<Kernel::Point_2> points;
    for (const PointXYZ& p : Points(order, n)) points.emplace_back(p.X, p.Y);
    size_t faces = 0;
    Timed(state, Key("cgal", order, n), [&] {
        Delaunay dt;
        dt.insert(points.begin(), points.end());
        faces = dt.number_of_faces();
        benchmark::DoNotOptimize(faces);
    });
    state.SetLabel(kOrderNames[order]);
    state.counters["triangles"] = static_cast<double>(faces);
    state.SetItemsProcessed(state.iterations() * n);
}
#endif

void BM_FullScanReference(benchmark::State& state) {
    const int64_t n = state.range(0);
    PointStore store;
    morvex::testing::FillStore(store, Points(kRandom, n));
    Timed(state, Key("literal", kRandom, n), [&] {
        morvex::testing::LiteralTriangulation literal(store);
        literal.Triangulate();
        benchmark::DoNotOptimize(literal.Triangles.data());
    });
    state.SetLabel("random");
    state.SetItemsProcessed(state.iterations() * n);
}

// Gives nine cases, with the order as range(0) and the point count as range(1). PrintSummary
// repeats the same orders and sizes, so a size added here alone is measured but missing from the
// summary.
void Sizes(benchmark::internal::Benchmark* b) {
    for (const int order : {kRandom, kRows, kWalk}) {
        for (const int64_t n : {10'000, 100'000, 1'000'000}) b->Args({order, n});
    }
}

// Morvex on 1, 2 and 4 threads.
void SizesAndThreads(benchmark::internal::Benchmark* b) {
    for (const int order : {kRandom, kRows, kWalk}) {
        for (const int64_t n : {10'000, 100'000, 1'000'000}) {
            for (const int threads : {1, 2, 4}) b->Args({order, n, threads});
        }
    }
}

BENCHMARK(BM_Triangulate)->Apply(SizesAndThreads)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#if MORVEX_HAVE_CGAL
BENCHMARK(BM_CgalRangeInsert)->Apply(Sizes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif
BENCHMARK(BM_FullScanReference)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Insertions at which plain double predicates leave the full scan's bad triangles disconnected,
// or one edge claimed by three of them, on regular grids in random order.
void PrintPlainDoubleFaults() {
    struct Grid {
        const char* name;
        // Points along each side: 150 of them at 0.1 m make 22500 points over 14.9 m.
        int side;
        double spacing, x0, y0;
    };
    // The four corners of a grid cell lie on one circle, so the in-circle test is zero or nearly
    // so and rounding can decide its sign. Near 4123000 neighbouring doubles are about 4.7e-10
    // apart, so the 0.1 m steps are themselves rounded.
    for (const Grid& g :
         {Grid{"100 x 100 at 0.3 m near the origin", 100, 0.3, 0.0, 0.0},
          Grid{"150 x 150 at 0.1 m near 512000, 4123000", 150, 0.1, 512000.0, 4123000.0}}) {
        const auto points = morvex::testing::Shuffled(
            morvex::testing::GridPoints(g.side, g.side, g.spacing, 0.0, 1, g.x0, g.y0), 9);
        std::printf("  %s:", g.name);
        // Both arithmetics get the same shuffled points, each in a store of its own, so a
        // difference in the counts comes from the predicates.
        for (const auto arithmetic :
             {morvex::testing::LiteralTriangulation::Arithmetic::kPlainDoubles,
              morvex::testing::LiteralTriangulation::Arithmetic::kExact}) {
            PointStore store;
            morvex::testing::FillStore(store, points);
            morvex::testing::LiteralTriangulation literal(store, arithmetic, true);
            literal.Triangulate();
            std::printf(" %s %lld disconnected, %lld with an edge in three;",
                        arithmetic == morvex::testing::LiteralTriangulation::Arithmetic::kExact
                            ? "exact"
                            : "plain doubles",
                        static_cast<long long>(literal.disconnected_insertions),
                        static_cast<long long>(literal.overclaimed_edge_insertions));
        }
        std::printf("\n");
    }
}

void PrintSummary() {
    const auto& s = Seconds();
    const auto get = [&](const std::string& key) {
        const auto it = s.find(key);
        return it == s.end() ? 0.0 : it->second;
    };
    std::printf("\nSummary (time per run; ratio = Morvex / CGAL range insertion):\n");
    for (const int order : {kRandom, kRows, kWalk}) {
        for (const int64_t n : {10'000, 100'000, 1'000'000}) {
            const double cgal = get(Key("cgal", order, n));
            for (const int threads : {1, 2, 4}) {
                const std::string key = Key("morvex", order, n) + "/" + std::to_string(threads);
                const double ours = get(key);
                if (ours == 0.0) continue;
                const morvex::TriangulationStats& st = Stats()[key];
                std::printf("  %-6s %8lld points, %d threads: morvex %9.2f ms", kOrderNames[order],
                            static_cast<long long>(n), threads, ours * 1e3);
                if (cgal > 0.0) {
                    std::printf(", cgal %9.2f ms, ratio %.2f", cgal * 1e3, ours / cgal);
                }
                std::printf(
                    "; cavity %.2f, walk %.2f, %.1f bytes per point\n",
                    static_cast<double>(st.bad_triangles) / static_cast<double>(st.inserted),
                    static_cast<double>(st.walk_steps) / static_cast<double>(st.inserted),
                    static_cast<double>(st.peak_bytes) / static_cast<double>(n));
            }
        }
    }
    for (const int64_t n : {10'000, 20'000}) {
        const double literal = get(Key("literal", kRandom, n));
        if (literal == 0.0) continue;
        double ours = get(Key("morvex", kRandom, n) + "/1");
        if (ours == 0.0) {
            // Not among the benchmarked sizes: time it here.
            PointStore store;
            morvex::testing::FillStore(store, Points(kRandom, n));
            int runs = 0;
            const auto start = std::chrono::steady_clock::now();
            do {
                morvex::TinState tin;
                morvex::Triangulate(store, tin);
                ++runs;
            } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300));
            ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   runs;
        }
        std::printf(
            "  full scan at %lld random points: %.1f ms, %.0fx the time of Morvex (%.3f ms)\n",
            static_cast<long long>(n), literal * 1e3, literal / ours, ours * 1e3);
    }
    std::printf("\nPlain double predicates against exact ones, full scan on exact grids:\n");
    PrintPlainDoubleFaults();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the flags it knows, so an argument still left ends the program
    // before the long runs start.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Reads what Timed and BM_Triangulate stored, so it has to come after the benchmarks.
    PrintSummary();
    return 0;
}
