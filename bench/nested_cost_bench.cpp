// What nested packages cost: a package of N nested packages, each holding one 5-byte file,
// retrieved whole with `qelhost retrieve`, at N and at 2N (alternating runs, medians). The
// anchor is our own run at N: the time and the peak RSS at 2N must stay within 2.5 times those
// at N (cost linear in the nested entries, with room for the fixed part and the machine's
// noise), else the benchmark ends with an error. 10,000 such packages took 10.5 s and 107 MB,
// 20,000 took 85 s and 1,122 MB, before each open cost the same however many were open.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include "bench/process_bench.h"
#include "tests/archive/crafted_zip.h"

namespace {

namespace fs = std::filesystem;

constexpr double kMostGrowth = 2.5;

// A package's header: format version 2, no dates, no abstract, by value.
std::string metadata() {
    std::string m("\0\0\0\2", 4);
    return m + std::string(21, '\0');
}

archtest::CraftMember member(std::string name, std::string data, std::string props) {
    return {std::move(name), std::move(data), std::move(props), 0, 0, false, ""};
}

// N nested packages of one file each, every member stored.
void writeWide(const fs::path& path, int64_t n) {
    const std::string inner =
        archtest::craftZip({member("PackageMetaData", metadata(), "__type__=meta"),
                            member("f.txt", "hello", "__type__=txtfile __version__=1")});
    std::vector<archtest::CraftMember> members{member("PackageMetaData", metadata(), "__type__=meta")};
    for (int64_t i = 0; i < n; ++i) members.push_back(member("p" + std::to_string(i) + ".qpk", inner, "__type__=package"));
    std::ofstream(path, std::ios::binary) << archtest::craftZip(members, nullptr, n > 65000);
}

bench::Side retrieveSide(const fs::path& dir, const std::string& name) {
    const fs::path out = dir / (name + "-out");
    return {{bench::qelhostPath(), "retrieve", "--from", "FROM_ARCHIVE", "--location", (dir / (name + ".qpk")).string(),
             "--into", out.string()},
            {}, out, bench::clearing(out)};
}

void BM_RetrieveWideNesting(benchmark::State& state) {
    bench::Scratch scratch("nested_cost");
    const int64_t n = state.range(0);
    writeWide(scratch.dir / "n.qpk", n);
    writeWide(scratch.dir / "twice.qpk", 2 * n);
    const bench::Side once = retrieveSide(scratch.dir, "n"), twice = retrieveSide(scratch.dir, "twice");
    std::vector<double> seconds[2], peaks[2];
    bool failed = false;
    for (auto _ : state) {
        for (int run = 0; run < std::min(bench::runs(), 3); ++run) {
            int k = 0;
            for (const bench::Side* side : {&once, &twice}) {
                side->prepare();
                bench::Run r = bench::runProcess(*side);
                failed = failed || r.status != 0;
                seconds[k].push_back(r.seconds);
                peaks[k++].push_back(static_cast<double>(r.peakKiB) / 1024.0);
            }
        }
    }
    const double timeGrowth = bench::median(seconds[1]) / bench::median(seconds[0]);
    const double peakGrowth = bench::largest(peaks[1]) / bench::largest(peaks[0]);
    state.counters["nested"] = static_cast<double>(n);
    state.counters["n_s"] = bench::median(seconds[0]);
    state.counters["twice_s"] = bench::median(seconds[1]);
    state.counters["n_peak_MiB"] = bench::largest(peaks[0]);
    state.counters["twice_peak_MiB"] = bench::largest(peaks[1]);
    state.counters["time_growth"] = timeGrowth;
    state.counters["peak_growth"] = peakGrowth;
    if (failed) {
        state.SkipWithError("a retrieve failed");
    } else if (timeGrowth > kMostGrowth || peakGrowth > kMostGrowth) {
        char why[160];
        std::snprintf(why, sizeof why, "twice the nested packages took %.2fx the time and %.2fx the peak RSS (at most %.1fx)",
                      timeGrowth, peakGrowth, kMostGrowth);
        state.SkipWithError(why);
    }
}
BENCHMARK(BM_RetrieveWideNesting)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
