// The Generate run with and without its GIS data set, at 10^6 points on two terrains: uniform
// random points over a 1 km square (the pipeline benchmark's) and tools/big_survey.sh's hilly
// site shot in serpentine rows 2 m apart; 100 contour levels, 4 save threads. Each run is a
// process of its own (forked, so that every run starts with the same memory), made as the batch
// tool makes it: the GIS export set up first, then the run. Rounds go through the modes in turn
// (plain, then each format), and the medians are compared with the plain run's: the time of a
// run with a GeoPackage at most 2x, with a FlatGeobuf or Shapefile at most 1.5x; the peak
// resident memory at most 1.1x (per point: the process's peak; the run's own: its peak above
// the memory it started with, GDAL's drivers and the spatial reference already loaded).
//
//   bench_gis_export [--points=N] [--rounds=R] [--terrains=uniform,rows] [--formats=gpkg,fgb,shp]
//
// To compare two builds, run their bench_gis_export one round at a time in turn (--rounds=1),
// so that both see the same load. Then the export alone on one prepared run, per format.

#include "gis/gis_export.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cad/dxf/dxf_automation.h"
#include "run/generate_run.h"
#include "support/synthetic.h"
#include "survey/load_points.h"
#include "util/numbers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class QuietUi : public morvex::UserInterface {
  public:
    void ShowMessage(const std::string& text) override { last = text; }
    void SetBusy(bool) override {}
    std::string last;
};

long StatusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(status, line)) {
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
    }
    return 0;
}

size_t g_points = 1'000'000;
fs::path g_dir;

// big_survey.sh's site: rows 2 m apart shot back and forth, each point moved by up to 0.8 m,
// elevations from about 80 to 160 m to the millimetre; the jitter drawn here, not by awk.
std::string RowsCsv(size_t n) {
    const auto side = static_cast<size_t>(std::sqrt(static_cast<double>(n))) + 1;
    std::mt19937_64 rng(20240601);
    std::uniform_real_distribution<double> u(-0.8, 0.8);
    std::string text = "Name,Easting,Northing,Elevation,Description\n";
    text.reserve(n * 48);
    char line[128];
    for (size_t i = 0; i < n; ++i) {
        const size_t row = i / side;
        size_t col = i % side;
        if (row % 2 == 1) col = side - 1 - col;
        const double x = static_cast<double>(col) * 2.0 + u(rng);
        const double y = static_cast<double>(row) * 2.0 + u(rng);
        const double z = 120 + 20 * std::sin(x / 173) * std::cos(y / 131) + 0.01 * x - 0.005 * y +
                         8 * std::sin((x + y) / 47);
        const int length = std::snprintf(line, sizeof line, "P%zu,%.3f,%.3f,%.3f,SHOT\n", i + 1,
                                         500000 + x, 4100000 + y, z);
        text.append(line, static_cast<size_t>(length));
    }
    return text;
}

std::string UniformCsv(size_t n) {
    const double side = std::sqrt(static_cast<double>(n));
    const auto points = morvex::testing::UniformPoints(n, 42, 512000.0, 4123000.0, side, side);
    std::string text;
    text.reserve(n * 48);
    char line[128];
    for (size_t i = 0; i < points.size(); ++i) {
        const int length = std::snprintf(line, sizeof line, "P%zu,%.3f,%.3f,%.3f,TOPO\n", i + 1,
                                         points[i].X, points[i].Y, points[i].Z);
        text.append(line, static_cast<size_t>(length));
    }
    return text;
}

struct Terrain {
    std::string name;
    std::string csv;
    std::string interval;  // about 100 levels over the relief
};

// Writes a terrain's points file and finds its interval in a child process, so that this one
// keeps none of the memory (the runs are forked from it, and their peaks would count it).
Terrain MakeTerrain(const std::string& name) {
    Terrain terrain{name, (g_dir / (name + ".csv")).string(), ""};
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::ofstream(terrain.csv, std::ios::binary)
            << (name == "rows" ? RowsCsv(g_points) : UniformCsv(g_points));
        morvex::PointStore probe;
        morvex::ParsePoints(morvex::ReadWholeFile(terrain.csv), terrain.csv, probe);
        morvex::ComputeExtents(probe);
        const std::string interval = morvex::ShortestDouble((probe.MaxZ - probe.MinZ) / 100.0);
        const auto written = ::write(pipe_fds[1], interval.data(), interval.size());
        std::_Exit(written == static_cast<ssize_t>(interval.size()) ? 0 : 2);
    }
    ::close(pipe_fds[1]);
    char text[64];
    size_t length = 0;
    for (ssize_t got; (got = ::read(pipe_fds[0], text + length, sizeof text - length)) > 0;) {
        length += static_cast<size_t>(got);
    }
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
    terrain.interval.assign(text, length);
    return terrain;
}

struct Measured {
    double seconds = 0.0;
    double process_bytes_per_point = 0.0;  // the process's peak resident memory
    double run_bytes_per_point = 0.0;      // the peak above the memory at the run's start
    bool finished = false;
};

// One Generate run in a child process; `format` empty: without a GIS data set.
Measured RunInChild(const Terrain& terrain, const std::string& format) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const std::string stem = (g_dir / (terrain.name + "-out")).string();
        std::unique_ptr<morvex::gis::GisExport> gis;
        if (!format.empty()) {
            gis = std::make_unique<morvex::gis::GisExport>(stem + "." + format,
                                                           morvex::gis::GisOptions{"EPSG:32611"});
        }
        const long rss_start = StatusKb("VmRSS:");
        morvex::Session session;
        morvex::cad::DxfAutomationSystem system;
        system.SetSaveThreads(4);
        QuietUi ui;
        morvex::RunInputs inputs;
        inputs.csv_path = terrain.csv;
        inputs.interval_text = terrain.interval;
        inputs.output_path = stem + ".dxf";
        morvex::RunHooks hooks;
        hooks.outputs = gis.get();
        const auto start = Clock::now();
        const auto outcome = morvex::GenerateRun(session, inputs, ui, system, hooks);
        Measured m;
        m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        m.finished = outcome == morvex::RunOutcome::kFinished;
        const long peak = StatusKb("VmHWM:");
        m.process_bytes_per_point =
            static_cast<double>(peak) * 1024.0 / static_cast<double>(g_points);
        m.run_bytes_per_point =
            static_cast<double>(peak - rss_start) * 1024.0 / static_cast<double>(g_points);
        if (!m.finished)
            std::fprintf(stderr, "%s %s: %s\n", terrain.name.c_str(), format.c_str(),
                         ui.last.c_str());
        if (::write(pipe_fds[1], &m, sizeof m) != sizeof m) std::_Exit(2);
        std::_Exit(0);
    }
    ::close(pipe_fds[1]);
    Measured m;
    if (::read(pipe_fds[0], &m, sizeof m) != sizeof m) m.finished = false;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The run's files, hundreds of megabytes, go before the next run.
    for (const auto& entry : fs::directory_iterator(g_dir)) {
        if (entry.path().filename().string().starts_with(terrain.name + "-out")) {
            fs::remove_all(entry.path());
        }
    }
    return m;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<std::string> Split(const char* list) {
    std::vector<std::string> items;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) items.push_back(item);
    return items;
}

double LoadAverage() {
    double load[1] = {0.0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

void WholeRuns(const std::vector<Terrain>& terrains, const std::vector<std::string>& formats,
               int rounds) {
    std::vector<std::string> modes{""};
    modes.insert(modes.end(), formats.begin(), formats.end());
    std::map<std::pair<std::string, std::string>, std::vector<Measured>> runs;
    for (int round = 1; round <= rounds; ++round) {
        for (const Terrain& terrain : terrains) {
            for (const std::string& mode : modes) {
                const Measured m = RunInChild(terrain, mode);
                std::printf(
                    "round %d %-7s %-5s %s %6.2f s, peak %4.0f bytes a point (run %4.0f), "
                    "load %.1f\n",
                    round, terrain.name.c_str(), mode.empty() ? "plain" : mode.c_str(),
                    m.finished ? "Finished" : "FAILED  ", m.seconds, m.process_bytes_per_point,
                    m.run_bytes_per_point, LoadAverage());
                std::fflush(stdout);
                runs[{terrain.name, mode}].push_back(m);
            }
        }
    }
    for (const Terrain& terrain : terrains) {
        const auto median = [&](const std::string& mode, double Measured::*field) {
            std::vector<double> values;
            for (const Measured& m : runs[{terrain.name, mode}]) values.push_back(m.*field);
            return Median(values);
        };
        const double plain = median("", &Measured::seconds);
        const double plain_peak = median("", &Measured::process_bytes_per_point);
        const double plain_run = median("", &Measured::run_bytes_per_point);
        std::printf(
            "%s, %zu points, medians of %d: plain %.2f s, peak %.0f (run %.0f) bytes a "
            "point\n",
            terrain.name.c_str(), g_points, rounds, plain, plain_peak, plain_run);
        for (const std::string& format : formats) {
            const double seconds = median(format, &Measured::seconds);
            const double peak = median(format, &Measured::process_bytes_per_point);
            const double run = median(format, &Measured::run_bytes_per_point);
            const double target = format == "gpkg" ? 2.0 : 1.5;
            std::printf(
                "  %-4s %6.2f s = %.2fx plain (target <= %.1f: %s); peak %.0f = %.2fx (%s), "
                "run %.0f = %.2fx (%s; target <= 1.10)\n",
                format.c_str(), seconds, seconds / plain, target,
                seconds / plain <= target ? "met" : "MISSED", peak, peak / plain_peak,
                peak / plain_peak <= 1.10 ? "met" : "MISSED", run, run / plain_run,
                run / plain_run <= 1.10 ? "met" : "MISSED");
        }
    }
}

// The export alone, on one run's results kept in this process.
struct Prepared {
    morvex::Session session;
    morvex::cad::DxfAutomationSystem system;
    QuietUi ui;
    morvex::RunInputs inputs;
};

Prepared* g_prepared = nullptr;

void BM_Export(benchmark::State& state, const std::string& format) {
    Prepared& p = *g_prepared;
    const morvex::RunResults results = morvex::ResultsOf(p.session, p.inputs);
    for (auto _ : state) {
        morvex::gis::GisExport gis((g_dir / ("alone." + format)).string(), {"EPSG:32611"});
        gis.Write(results);
    }
    state.counters["features"] =
        static_cast<double>(p.session.Points.PointCount() + p.session.Polylines.size());
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    std::vector<std::string> terrain_names{"uniform", "rows"};
    std::vector<std::string> formats{"gpkg", "fgb", "shp"};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--points=", 9) == 0) {
            g_points = std::strtoul(argv[i] + 9, nullptr, 10);
        }
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
        if (std::strncmp(argv[i], "--terrains=", 11) == 0) terrain_names = Split(argv[i] + 11);
        if (std::strncmp(argv[i], "--formats=", 10) == 0) formats = Split(argv[i] + 10);
    }
    g_dir = fs::temp_directory_path() / ("morvex_bench_gis_" + std::to_string(::getpid()));
    fs::create_directories(g_dir);
    std::vector<Terrain> terrains;
    for (const std::string& name : terrain_names) terrains.push_back(MakeTerrain(name));
    WholeRuns(terrains, formats, rounds);

    if (!terrains.empty()) {
        g_prepared = new Prepared;
        g_prepared->inputs.csv_path = terrains[0].csv;
        g_prepared->inputs.interval_text = terrains[0].interval;
        g_prepared->inputs.output_path = (g_dir / "alone.dxf").string();
        morvex::GenerateRun(g_prepared->session, g_prepared->inputs, g_prepared->ui,
                            g_prepared->system);
        for (const std::string& format : formats) {
            benchmark::RegisterBenchmark(("BM_Export/" + terrains[0].name + "/" + format).c_str(),
                                         BM_Export, format)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    fs::remove_all(g_dir);
    return 0;
}
