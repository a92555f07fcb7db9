// Retrieving one large file entry (the publish benchmark's input) from a package archive with
// `qelhost retrieve`, against `unzip -d` of the same member: both whole processes writing the
// file into a new folder, alternating runs, medians (bench/process_bench.h).
// QEL_BENCH_FILE_MIB overrides the size (default 64).
#include "bench/bench_input.h"
#include "bench/process_bench.h"

namespace {

namespace fs = std::filesystem;

void BM_RetrieveLargeFile(benchmark::State& state) {
    bench::Scratch scratch("retrieve_file");
    const fs::path& dir = scratch.dir;
    int64_t mib = bench::fileMiB();
    fs::path input = bench::makeInput(dir, mib);
    fs::path archive = dir / "big.qpk";
    bench::Run made = bench::runCommand({bench::qelhostPath(), "publish", "--to", "ARCHIVE", "--option",
                                          "ARCHIVE_PATH=" + dir.string(), "--option", "ARCHIVE_NAME=big", "--file",
                                          input.string()});
    if (made.status != 0) {
        state.SkipWithError("publish failed");
        return;
    }
    fs::remove(input);
    bench::Side ours{{bench::qelhostPath(), "retrieve", "--from", "FROM_ARCHIVE", "--location", archive.string(),
                      "--into", (dir / "ours").string()},
                     {}, dir / "ours", bench::clearing(dir / "ours")};
    bench::Side unzip{{"unzip", "-q", "-d", (dir / "unzip").string(), archive.string(), "input.dat"},
                      {}, dir / "unzip", bench::clearing(dir / "unzip")};
    for (auto _ : state) bench::compare(state, "unzip", ours, unzip);
    state.counters["file_MiB"] = static_cast<double>(mib);
}
BENCHMARK(BM_RetrieveLargeFile)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
