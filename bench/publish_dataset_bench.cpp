// Publishing a data set of 10 variables as a data set image: observations per second and peak
// RSS, at 100,000 and 1,000,000 observations (the memory must stay flat in the count).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <string>
#include "host/core/host.h"
#include "bench/bench_dataset.h"
#include "host/data/dataset_api.h"
#include "host/publish/publish_routine.h"
#include "zipput/publish_records.h"

namespace fs = std::filesystem;
namespace data = qelhost::data;

namespace {

void BM_PublishDataSetImage(benchmark::State& state) {
    const int64_t rows = state.range(0);
    fs::path dir = fs::temp_directory_path() / ("qel_bench_ds_" + std::to_string(getpid()) + "_" + std::to_string(rows));
    fs::create_directories(dir / "out");
    qelhost::HostRuntime runtime;
    bench::makeBenchDataSet(dir, rows);
    double seconds = 0;
    for (auto _ : state) {
        qelhost::publish::PackageSpec pkg;
        qelhost::publish::EntrySpec e;
        e.kind = ENTRY_DATASET;
        e.libref = "BENCH";
        e.member = "big";
        pkg.entries.push_back(e);
        qelhost::publish::PublishSpec ps;
        ps.options = {{"ARCHIVE_PATH", (dir / "out").string()}, {"ARCHIVE_NAME", "ds"}};
        auto start = std::chrono::steady_clock::now();
        qelhost::publish::PublishOutcome outcome;
        if (qelhost::publish::publishPackage(runtime, pkg, ps, &outcome) != 0) {
            state.SkipWithError(("publish failed: " + outcome.message).c_str());
            break;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    struct rusage self {};
    getrusage(RUSAGE_SELF, &self);
    state.counters["observations"] = static_cast<double>(rows);
    state.counters["obs_per_s"] = seconds > 0 ? rows / seconds : 0;
    state.counters["peak_rss_MiB"] = self.ru_maxrss / 1024.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_PublishDataSetImage)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
