// Start-up: publishing and retrieving one small file with `qelhost` against `zip` and `unzip`
// of the same file; whole processes, alternating runs, medians (bench/process_bench.h). The
// time is almost all process start, library loading and session set-up.
#include <fstream>
#include "bench/process_bench.h"

namespace {

namespace fs = std::filesystem;

fs::path makeSmallFile(const fs::path& dir) {
    fs::create_directories(dir / "in");
    std::ofstream(dir / "in" / "note.txt") << "a small file of one line\n";
    return dir / "in" / "note.txt";
}

void BM_StartupPublishOneFile(benchmark::State& state) {
    bench::Scratch scratch("startup_publish");
    const fs::path& dir = scratch.dir;
    fs::path input = makeSmallFile(dir);
    bench::Side ours{{bench::qelhostPath(), "publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir.string(),
                      "--option", "ARCHIVE_NAME=one", "--file", input.string()},
                     {}, dir / "one.qpk", bench::clearing(dir / "one.qpk")};
    bench::Side zip{{"zip", "-q", "-j", (dir / "one.zip").string(), input.string()}, {}, dir / "one.zip",
                    bench::clearing(dir / "one.zip")};
    // The publish syncs the archive and its folder before it says it is written; `zip` does
    // not, so it is also measured followed by the same two syncs.
    bench::Side zipSynced = zip;
    zipSynced.output = dir / "synced.zip";
    zipSynced.argv[3] = zipSynced.output.string();
    zipSynced.prepare = bench::clearing(zipSynced.output);
    zipSynced.finish = bench::syncing(zipSynced.output);
    for (auto _ : state) bench::compare(state, ours, {{"zip", zip}, {"zip_synced", zipSynced}});
}
BENCHMARK(BM_StartupPublishOneFile)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StartupRetrieveOneFile(benchmark::State& state) {
    bench::Scratch scratch("startup_retrieve");
    const fs::path& dir = scratch.dir;
    fs::path input = makeSmallFile(dir);
    fs::path archive = dir / "one.qpk";
    if (bench::runCommand({bench::qelhostPath(), "publish", "--to", "ARCHIVE", "--option",
                            "ARCHIVE_PATH=" + dir.string(), "--option", "ARCHIVE_NAME=one", "--file", input.string()})
            .status != 0) {
        state.SkipWithError("publish failed");
        return;
    }
    bench::Side ours{{bench::qelhostPath(), "retrieve", "--from", "FROM_ARCHIVE", "--location", archive.string(),
                      "--into", (dir / "ours").string()},
                     {}, dir / "ours", bench::clearing(dir / "ours")};
    bench::Side unzip{{"unzip", "-q", "-d", (dir / "unzip").string(), archive.string(), "note.txt"},
                      {}, dir / "unzip", bench::clearing(dir / "unzip")};
    for (auto _ : state) bench::compare(state, "unzip", ours, unzip);
}
BENCHMARK(BM_StartupRetrieveOneFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
