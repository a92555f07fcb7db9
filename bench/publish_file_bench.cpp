// Publishing one large file (half random bytes, half text) as a package archive with
// `qelhost publish`, against `zip -6` of the same file: both whole processes writing one
// archive, alternating runs, medians (bench/process_bench.h).
// QEL_BENCH_FILE_MIB overrides the size (default 64).
#include "bench/bench_input.h"
#include "bench/process_bench.h"

namespace {

namespace fs = std::filesystem;

void BM_PublishLargeFile(benchmark::State& state) {
    bench::Scratch scratch("publish_file");
    const fs::path& dir = scratch.dir;
    int64_t mib = bench::fileMiB();
    fs::path input = bench::makeInput(dir, mib);
    bench::Side ours{{bench::qelhostPath(), "publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir.string(),
                      "--option", "ARCHIVE_NAME=big", "--file", input.string()},
                     {}, dir / "big.qpk", bench::clearing(dir / "big.qpk")};
    bench::Side zip{{"zip", "-6", "-q", "-j", (dir / "big.zip").string(), input.string()},
                    {}, dir / "big.zip", bench::clearing(dir / "big.zip")};
    for (auto _ : state) bench::compare(state, "zip6", ours, zip);
    state.counters["file_MiB"] = static_cast<double>(mib);
}
BENCHMARK(BM_PublishLargeFile)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
