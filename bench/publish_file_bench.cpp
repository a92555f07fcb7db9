// Publishing one large file (half random bytes, half text) as a package archive, against
// `zip -6` of the same file in the same run. Reports both times, their ratio and peak RSS.
// QEL_BENCH_FILE_MIB overrides the size (default 256).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include "bench/bench_input.h"
#include "host/core/host.h"
#include "host/publish/publish_routine.h"
#include "zipput/publish_records.h"

namespace fs = std::filesystem;

namespace {

using bench::fileMiB;
using bench::makeInput;

double runZip(const fs::path& input, const fs::path& archive, long* peakKiB) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execlp("zip", "zip", "-6", "-q", "-j", archive.c_str(), input.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    *peakKiB = usage.ru_maxrss;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PublishLargeFile(benchmark::State& state) {
    fs::path dir = fs::temp_directory_path() / ("qel_bench_file_" + std::to_string(getpid()));
    fs::create_directories(dir / "out");
    int64_t mib = fileMiB();
    fs::path input = makeInput(dir, mib);
    qelhost::HostRuntime runtime;
    double ours = 0, zip = 0;
    long zipPeak = 0;
    for (auto _ : state) {
        qelhost::publish::PackageSpec pkg;
        qelhost::publish::EntrySpec e;
        e.kind = ENTRY_BINARY_FILE;
        e.path = input.string();
        pkg.entries.push_back(e);
        qelhost::publish::PublishSpec spec;
        spec.options = {{"ARCHIVE_PATH", (dir / "out").string()}, {"ARCHIVE_NAME", "big"}};
        auto start = std::chrono::steady_clock::now();
        qelhost::publish::PublishOutcome outcome;
        if (qelhost::publish::publishPackage(runtime, pkg, spec, &outcome) != 0) {
            state.SkipWithError(("publish failed: " + outcome.message).c_str());
            break;
        }
        ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fs::remove(dir / "out" / "big.zip");
        zip = runZip(input, dir / "out" / "big.zip", &zipPeak);
    }
    struct rusage self {};
    getrusage(RUSAGE_SELF, &self);
    state.counters["file_MiB"] = static_cast<double>(mib);
    state.counters["publish_s"] = ours;
    state.counters["zip6_s"] = zip;
    state.counters["ratio"] = zip > 0 ? ours / zip : 0;
    state.counters["peak_rss_MiB"] = self.ru_maxrss / 1024.0;
    state.counters["zip_peak_rss_MiB"] = zipPeak / 1024.0;
    state.counters["archive_MiB"] = fs::exists(dir / "out" / "big.qpk") ? fs::file_size(dir / "out" / "big.qpk") / 1048576.0 : 0;
    fs::remove_all(dir);
}
BENCHMARK(BM_PublishLargeFile)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
