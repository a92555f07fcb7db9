// Many small entries: N files of 1 KiB published with `qelhost publish --file ...` against
// `zip -r` of the same folder, and retrieved with `qelhost retrieve` against `unzip -d` of the
// same members; whole processes, alternating runs, medians (bench/process_bench.h). Retrieval
// runs at 2,500, 10,000, 40,000 and 250,000 entries so that its growth shows; publishing at
// 10,000, 40,000 and 250,000.
#include <cstdio>
#include <fstream>
#include <random>
#include "bench/process_bench.h"

namespace {

namespace fs = std::filesystem;

// N files of 1 KiB of text in dir/in, named f000000.txt ...
std::vector<std::string> makeFiles(const fs::path& dir, int64_t n) {
    fs::create_directories(dir / "in");
    std::mt19937 rng(7);
    std::vector<std::string> names;
    std::string block(1024, ' ');
    for (int64_t i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%06lld.txt", static_cast<long long>(i));
        for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>('a' + rng() % 26);
        std::ofstream(dir / "in" / name, std::ios::binary) << block;
        names.push_back(name);
    }
    return names;
}

// Past what a command line holds the names go in a list (--file-list).
std::vector<std::string> publishArgs(const fs::path& dir, const std::vector<std::string>& names) {
    std::vector<std::string> a{bench::qelhostPath(), "publish", "--to", "ARCHIVE", "--option",
                               "ARCHIVE_PATH=" + dir.string(), "--option", "ARCHIVE_NAME=many"};
    if (names.size() > 50000) {
        std::ofstream list(dir / "names.txt");
        for (const auto& n : names) list << n << '\n';
        a.push_back("--file-list");
        a.push_back((dir / "names.txt").string());
        return a;
    }
    for (const auto& n : names) {
        a.push_back("--file");
        a.push_back(n);
    }
    return a;
}

void BM_PublishManyEntries(benchmark::State& state) {
    bench::Scratch scratch("publish_many");
    const fs::path& dir = scratch.dir;
    auto names = makeFiles(dir, state.range(0));
    bench::Side ours{publishArgs(dir, names), dir / "in", dir / "many.qpk", bench::clearing(dir / "many.qpk")};
    bench::Side zip{{"zip", "-q", "-r", (dir / "many.zip").string(), "."}, dir / "in", dir / "many.zip",
                    bench::clearing(dir / "many.zip")};
    for (auto _ : state) bench::compare(state, "zip_r", ours, zip);
    state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_PublishManyEntries)->Arg(10000)->Arg(40000)->Arg(250000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RetrieveManyEntries(benchmark::State& state) {
    bench::Scratch scratch("retrieve_many");
    const fs::path& dir = scratch.dir;
    auto names = makeFiles(dir, state.range(0));
    if (bench::runCommand(publishArgs(dir, names), dir / "in").status != 0) {
        state.SkipWithError("publish failed");
        return;
    }
    fs::path archive = dir / "many.qpk";
    bench::Side ours{{bench::qelhostPath(), "retrieve", "--from", "FROM_ARCHIVE", "--location", archive.string(),
                      "--into", (dir / "ours").string()},
                     {}, dir / "ours", bench::clearing(dir / "ours")};
    bench::Side unzip{{"unzip", "-q", "-d", (dir / "unzip").string(), archive.string(), "-x", "PackageMetaData"},
                      {}, dir / "unzip", bench::clearing(dir / "unzip")};
    for (auto _ : state) bench::compare(state, "unzip", ours, unzip);
    state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RetrieveManyEntries)->Arg(2500)->Arg(10000)->Arg(40000)->Arg(250000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
