// Retrieving one large file entry (the publish benchmark's input: half random bytes, half text)
// from a package archive, against `unzip -p` of the same member in the same run. Reports both
// times, their ratio and the peak RSS of the retrieval (run in a child process of its own).
// QEL_BENCH_FILE_MIB overrides the size (default 256).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include "common/module_frame.h"
#include "bench/bench_input.h"
#include "host/core/host.h"
#include "host/publish/publish_routine.h"
#include "zipget/zipget_records.h"

extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);

namespace fs = std::filesystem;

namespace {

using bench::fileMiB;
using bench::makeInput;

struct ChildRun {
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
};

template <typename F>
ChildRun inChild(F&& body) {
    ChildRun r;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    struct rusage usage {};
    wait4(pid, &r.status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakKiB = usage.ru_maxrss;
    return r;
}

void BM_RetrieveLargeFile(benchmark::State& state) {
    fs::path dir = fs::temp_directory_path() / ("qel_bench_get_" + std::to_string(getpid()));
    fs::create_directories(dir / "out");
    int64_t mib = fileMiB();
    fs::path input = makeInput(dir, mib);
    fs::path archive = dir / "out" / "big.qpk";
    {
        qelhost::HostRuntime runtime;
        qelhost::publish::PackageSpec pkg;
        qelhost::publish::EntrySpec e;
        e.kind = ENTRY_BINARY_FILE;
        e.path = input.string();
        pkg.entries.push_back(e);
        qelhost::publish::PublishSpec spec;
        spec.options = {{"ARCHIVE_PATH", (dir / "out").string()}, {"ARCHIVE_NAME", "big"}};
        qelhost::publish::PublishOutcome outcome;
        if (qelhost::publish::publishPackage(runtime, pkg, spec, &outcome) != 0) {
            state.SkipWithError(("publish failed: " + outcome.message).c_str());
            return;
        }
    }
    fs::remove(input);
    ChildRun ours, unzip;
    for (auto _ : state) {
        fs::path target = dir / "back.dat";
        ours = inChild([&] {
            qelhost::HostRuntime runtime;
            hmx_main(runtime.control(), nullptr);
            RetrieveOps ops{};
            if (zipgetInstantiate(runtime.control()->hostAllocator, &ops, nullptr, nullptr) != VX_OK) return 2;
            void* loc = nullptr;
            PackageHandle* p = nullptr;
            std::string a = archive.string(), t = target.string();
            if (ops.openLocation(ops.instance, &loc, a.data(), static_cast<int32_t>(a.size())) != VX_OK) return 3;
            if (statusFailed(ops.openPackage(ops.instance, loc, nullptr, &p)) || !p || !p->entries) return 4;
            StatusCode st = ops.retrieveFile(ops.instance, p->entries, static_cast<int32_t>(t.size()), t.data(), kTargetPath);
            ops.closePackage(ops.instance, p, nullptr, nullptr);
            ops.terminate(ops.instance);
            return st == VX_OK ? 0 : 5;
        });
        std::string member;
        {
            int rc = 0;
            std::string cmd = "unzip -Z1 '" + archive.string() + "' | grep -v PackageMetaData | head -1";
            FILE* f = popen(cmd.c_str(), "r");
            char buf[4096] = {};
            if (f && fgets(buf, sizeof buf, f)) member = buf;
            if (f) rc = pclose(f);
            (void)rc;
            while (!member.empty() && (member.back() == '\n' || member.back() == '\r')) member.pop_back();
        }
        unzip = inChild([&] {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execlp("unzip", "unzip", "-p", archive.c_str(), member.c_str(), static_cast<char*>(nullptr));
            return 127;
        });
        if (ours.status != 0) state.SkipWithError("retrieval failed");
    }
    state.counters["file_MiB"] = static_cast<double>(mib);
    state.counters["retrieve_s"] = ours.seconds;
    state.counters["unzip_p_s"] = unzip.seconds;
    state.counters["ratio"] = unzip.seconds > 0 ? ours.seconds / unzip.seconds : 0;
    state.counters["peak_rss_MiB"] = ours.peakKiB / 1024.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_RetrieveLargeFile)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
