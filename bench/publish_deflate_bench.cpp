// Publishing one large file (half random bytes, half text) with `qelhost publish`, whose
// deflate runs on every core, against `pigz -6` (every core) and `zip -6` (one core) of the
// same file: whole processes, taking turns round after round (bench/process_bench.h).
// QEL_BENCH_FILE_MIB overrides the size (default 256); QEL_DEFLATE_THREADS caps our threads.
#include "bench/bench_input.h"
#include "bench/process_bench.h"

namespace {

namespace fs = std::filesystem;

void BM_PublishDeflateOnEveryCore(benchmark::State& state) {
    bench::Scratch scratch("publish_deflate");
    const fs::path& dir = scratch.dir;
    int64_t mib = bench::fileMiB(256);
    fs::path input = bench::makeInput(dir, mib);
    bench::Side ours{{bench::qelhostPath(), "publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir.string(),
                      "--option", "ARCHIVE_NAME=big", "--file", input.string()},
                     {}, dir / "big.qpk", bench::clearing(dir / "big.qpk")};
    fs::path gz = input.string() + ".gz";
    bench::Side pigz{{"pigz", "-6", "-k", "-f", input.string()}, {}, gz, bench::clearing(gz)};
    // The publish syncs the archive and its folder before it says it is written; `pigz` does
    // not, so it is also measured followed by the same two syncs.
    bench::Side pigzSynced = pigz;
    pigzSynced.finish = bench::syncing(gz);
    bench::Side zip{{"zip", "-6", "-q", "-j", (dir / "big.zip").string(), input.string()},
                    {}, dir / "big.zip", bench::clearing(dir / "big.zip")};
    for (auto _ : state)
        bench::compareAll(state, ours, {{"pigz6", pigz}, {"pigz6_synced", pigzSynced}, {"zip6", zip}});
    state.counters["file_MiB"] = static_cast<double>(mib);
}
BENCHMARK(BM_PublishDeflateOnEveryCore)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
