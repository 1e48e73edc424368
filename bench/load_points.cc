// LoadPoints on a 10^6-line five-field file (45 MB) on 1, 2 and 4 threads, beside a baseline
// that only splits the same bytes into lines and fields and converts the three coordinates with
// std::from_chars on one thread. The 1-thread load takes the one-thread path, the reader that
// there was before it read in parts (only its file's buffer now asks for large pages, which saves
// some 25 ms), so the 4-thread figure against it is the speed-up. Also reports
// the memory the loaded store holds per point once the file's bytes are released, and the peak
// the load reached above what the process held before it (the file's bytes, and on several
// threads the parts beside the store while they are joined).
// On a shared machine, interleave the runs and take medians:
//   build/bench/bench_load_points --benchmark_repetitions=5
//   --benchmark_enable_random_interleaving=true

#include "survey/load_points.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

constexpr int kLines = 1'000'000;

// Writes the file on the first call and returns the same path afterwards. The fixed seed gives
// repeated runs the same input, and the process id in the name keeps concurrent runs apart.
const std::string& SampleFile() {
    static const std::string path = [] {
        const auto file = std::filesystem::temp_directory_path() /
                          ("morvex_bench_points_" + std::to_string(::getpid()) + ".csv");
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const char* codes[] = {"TOPO", "CL", "EP", "TREE", "SPOT"};
        std::string text = "Name,Easting,Northing,Elevation,Description\r\n";
        // The longest line, with a name like P1099999 and the code TOPO, is 46 characters, so
        // snprintf does not truncate and n is the number of characters written.
        char line[128];
        for (int i = 0; i < kLines; ++i) {
            const int n = std::snprintf(line, sizeof line, "P%d,%.3f,%.3f,%.3f,%s\r\n", 100000 + i,
                                        512000.0 + u(rng) * 2000.0, 4123000.0 + u(rng) * 2000.0,
                                        100.0 + u(rng) * 50.0, codes[i % 5]);
            text.append(line, static_cast<size_t>(n));
        }
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is handed out. Binary mode keeps the \r\n endings as written.
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }();
    return path;
}

class QuietUi : public morvex::UserInterface {
  public:
    void ShowMessage(const std::string&) override {}
    void SetBusy(bool) override {}
};

// glibc serves large blocks by mmap and counts them in hblkhd, not in uordblks, so a big array
// would be missed without the sum.
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The first two numbers in statm are total and resident size, in pages. If the file cannot be
// read, the result is 0.
size_t ResidentBytes() {
    long pages_total = 0, pages_resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(pages_resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The peak resident size since the last ResetPeakResident (VmHWM), 0 when the system does not
// tell it.
size_t PeakResidentBytes() {
    size_t kib = 0;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1) break;
        }
        std::fclose(f);
    }
    return kib * 1024;
}

void ResetPeakResident() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Argument: the threads of the load.
void BM_LoadPoints(benchmark::State& state) {
    const std::string& path = SampleFile();
    const auto file_bytes = std::filesystem::file_size(path);
    const int threads = static_cast<int>(state.range(0));
    QuietUi ui;
    double heap_per_point = 0.0;
    double resident_per_point = 0.0;
    double peak_per_point = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        const size_t heap_before = HeapInUse();
        const size_t resident_before = ResidentBytes();
        ResetPeakResident();
        state.ResumeTiming();
        {
            morvex::PointStore store;
            morvex::LoadPoints(path, store, ui, threads);
            benchmark::DoNotOptimize(store.PointCount());
            state.PauseTiming();
            const double points = store.PointCount();
            peak_per_point = static_cast<double>(PeakResidentBytes() - resident_before) / points;
            malloc_trim(0);
            heap_per_point = static_cast<double>(HeapInUse() - heap_before) / points;
            resident_per_point = static_cast<double>(ResidentBytes() - resident_before) / points;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes));
    state.counters["heap_bytes_per_point"] = heap_per_point;
    state.counters["resident_bytes_per_point"] = resident_per_point;
    state.counters["peak_bytes_per_point"] = peak_per_point;
}

// Reads the same file, splits it into lines and fields and converts the three coordinates.
void BM_SplitAndFromCharsBaseline(benchmark::State& state) {
    const std::string& path = SampleFile();
    const auto file_bytes = std::filesystem::file_size(path);
    for (auto _ : state) {
        // Reading is inside the timed loop because LoadPoints also starts from the path.
        const std::string bytes = morvex::ReadWholeFile(path);
        double sum = 0.0;
        size_t pos = 0;
        while (pos < bytes.size()) {
            size_t end = bytes.find_first_of("\r\n", pos);
            if (end == std::string::npos) end = bytes.size();
            const std::string_view line(bytes.data() + pos, end - pos);
            pos = end + 1;
            // For "a\r\nb" the line ends at index 1, pos moves to 2, finds the \n and steps on to
            // 3. Without this step, each \r\n would produce an extra empty line.
            if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
            std::string_view fields[5];
            int count = 0;
            size_t start = 0;
            // Stops after the fifth field or at the last comma, whichever comes first; the array
            // has room for five.
            while (count < 5) {
                const size_t comma = line.find(',', start);
                fields[count++] =
                    line.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                       : comma - start);
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
            if (count < 4) continue;
            for (int k = 1; k <= 3; ++k) {
                // Reset for each field, because from_chars leaves v unchanged when nothing parses.
                // The header's "Easting" therefore adds 0.
                double v = 0.0;
                std::from_chars(fields[k].data(), fields[k].data() + fields[k].size(), v);
                sum += v;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes));
}

BENCHMARK(BM_LoadPoints)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_SplitAndFromCharsBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Removal waits until here because both benchmarks read the same file.
    std::filesystem::remove(SampleFile());
    return 0;
}
