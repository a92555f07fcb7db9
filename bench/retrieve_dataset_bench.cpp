// Retrieving a data set image of 100,000 and 1,000,000 observations (10 variables, the publish
// benchmark's data set) into a new data set: observations per second and peak RSS, next to the
// publish time of the same image measured in the same run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <string>
#include "common/module_frame.h"
#include "host/core/host.h"
#include "bench/bench_dataset.h"
#include "host/datasets/dataset_api.h"
#include "host/publish/publish_routine.h"
#include "zipget/zipget_records.h"

// The child process calls this with its own runtime's control block before it instantiates the
// retriever.
extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);

namespace fs = std::filesystem;
namespace data = qelhost::data;

namespace {

// The parent publishes the image once and times it, then forks a child that does the whole
// retrieval while the parent measures it from outside.
void BM_RetrieveDataSetImage(benchmark::State& state) {
    const int64_t rows = state.range(0);
    // The process id and the row count keep concurrent processes, and the two sizes run by one
    // process, in separate directories.
    fs::path dir = fs::temp_directory_path() / ("qel_bench_getds_" + std::to_string(getpid()) + "_" + std::to_string(rows));
    fs::create_directories(dir / "out");
    double publishSeconds = 0;
    {
        qelhost::HostRuntime runtime;
        bench::makeBenchDataSet(dir, rows);
        qelhost::publish::PackageSpec pkg;
        qelhost::publish::EntrySpec e;
        e.kind = ENTRY_DATASET;
        e.libref = "BENCH";
        e.member = "big";
        pkg.entries.push_back(e);
        qelhost::publish::PublishSpec ps;
        ps.options = {{"ARCHIVE_PATH", (dir / "out").string()}, {"ARCHIVE_NAME", "ds"}};
        qelhost::publish::PublishOutcome outcome;
        // The clock starts after the data set is built, so the publish rate leaves out generating
        // the rows.
        auto start = std::chrono::steady_clock::now();
        if (qelhost::publish::publishPackage(runtime, pkg, ps, &outcome) != 0) {
            state.SkipWithError(("publish failed: " + outcome.message).c_str());
            return;
        }
        publishSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // The timed span covers the fork, the runtime set-up, opening and closing as well as the
        // retrieval itself.
        pid_t pid = fork();
        if (pid == 0) {
            qelhost::HostRuntime runtime;
            hmx_main(runtime.control(), nullptr);
            data::assignLibrary("BACK", (dir / "back").string());
            RetrieveOps ops{};
            // _exit skips the exit handlers and static destructors inherited from the parent. Each
            // failing stage has its own code, from 2 to 5.
            if (zipgetInstantiate(runtime.control()->hostAllocator, &ops, nullptr, nullptr) != VX_OK) _exit(2);
            void* loc = nullptr;
            PackageHandle* p = nullptr;
            std::string a = (dir / "out" / "ds.qpk").string();
            if (ops.openLocation(ops.instance, &loc, a.data(), static_cast<int32_t>(a.size())) != VX_OK) _exit(3);
            if (statusFailed(ops.openPackage(ops.instance, loc, nullptr, &p)) || !p || !p->entries) _exit(4);
            // The package holds one data set, so its first entry is the image. The library name is
            // blank-padded to eight characters, while the member name comes with its length, 3.
            StatusCode st = ops.retrieveDataSet(ops.instance, p->entries, "BACK    ", 3, "BIG");
            ops.closePackage(ops.instance, p, nullptr, nullptr);
            ops.terminate(ops.instance);
            _exit(st == VX_OK ? 0 : 5);
        }
        struct rusage usage {};
        // wait4 gives the resource usage of this child alone.
        wait4(pid, &status, 0, &usage);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peakKiB = usage.ru_maxrss;
        // The raw wait status is 0 only after a normal exit with code 0, so death by a signal
        // counts as a failure too.
        if (status != 0) state.SkipWithError("retrieval failed");
    }
    state.counters["observations"] = static_cast<double>(rows);
    state.counters["retrieve_obs_per_s"] = seconds > 0 ? rows / seconds : 0;
    state.counters["publish_obs_per_s"] = publishSeconds > 0 ? rows / publishSeconds : 0;
    // Linux reports ru_maxrss in KiB: 524288 becomes 512 MiB.
    state.counters["peak_rss_MiB"] = peakKiB / 1024.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_RetrieveDataSetImage)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
