// Many small entries: N files of 1 KiB published with `qelhost publish --file ...` against
// `zip -r` of the same folder, and retrieved with `qelhost retrieve` against `unzip -d` of the
// same members; whole processes, alternating runs, medians (bench/process_bench.h). Both run at
// 10,000, 250,000 and 1,000,000 entries so that the growth of the time an entry takes shows
// (us_per_entry, ours and the anchor's). Each run's peak RSS must stay within the budget below
// (else the benchmark ends with an error): a fixed part and a part for every entry.
// A crafted archive of 2,000,000 directory entries that all name one local header (more members
// than its bytes could hold) must be refused with at most twice its size in peak RSS; an archive
// of 1,000,000 minimal members (empty, stored, 7-byte names) must retrieve within twice its size
// and 64 MiB.
#include <cstdio>
#include <fstream>
#include <random>
#include "bench/process_bench.h"
#include "tests/archive/crafted_zip.h"

namespace {

namespace fs = std::filesystem;

// Peak RSS budgets: what the process takes whatever it does, and what each entry adds. An entry
// retrieved is a package entry record of 384 bytes (344 of them fixed by the retrieval
// interface, all held while the package is open, since the package hands them out as one
// chain), the engine's directory entry, its name and property text, its fileref (every file
// entry of an open package has one), and the caller's own record of it; an entry published is
// the command's entry (504 bytes), the host's publish record (408 bytes, the interface's, all
// built before the transport is called) and the central directory entry.
constexpr double kRetrieveBaseMiB = 32, kRetrieveBytesPerEntry = 1000;
constexpr double kPublishBaseMiB = 32, kPublishBytesPerEntry = 1100;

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

// Time per entry of both sides, and the peak RSS against its budget.
void perEntry(benchmark::State& state, const std::string& anchor, double baseMiB, double bytesPerEntry) {
    const double n = static_cast<double>(state.range(0));
    state.counters["entries"] = n;
    state.counters["ours_us_per_entry"] = state.counters["ours_s"] * 1e6 / n;
    state.counters[anchor + "_us_per_entry"] = state.counters[anchor + "_s"] * 1e6 / n;
    const double budget = baseMiB + n * bytesPerEntry / 1048576.0;
    state.counters["peak_budget_MiB"] = budget;
    if (state.counters["qelhost_peak_MiB"] > budget) {
        char why[128];
        std::snprintf(why, sizeof why, "peak RSS %.0f MiB is over its budget of %.0f MiB",
                      static_cast<double>(state.counters["qelhost_peak_MiB"]), budget);
        state.SkipWithError(why);
    }
}

void BM_PublishManyEntries(benchmark::State& state) {
    bench::Scratch scratch("publish_many");
    const fs::path& dir = scratch.dir;
    auto names = makeFiles(dir, state.range(0));
    bench::Side ours{publishArgs(dir, names), dir / "in", dir / "many.qpk", bench::clearing(dir / "many.qpk")};
    bench::Side zip{{"zip", "-q", "-r", (dir / "many.zip").string(), "."}, dir / "in", dir / "many.zip",
                    bench::clearing(dir / "many.zip")};
    bool ran = false;
    for (auto _ : state) ran = bench::compare(state, "zip_r", ours, zip);
    if (ran) perEntry(state, "zip_r", kPublishBaseMiB, kPublishBytesPerEntry);
}
BENCHMARK(BM_PublishManyEntries)->Arg(10000)->Arg(250000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RetrieveManyEntries(benchmark::State& state) {
    bench::Scratch scratch("retrieve_many");
    const fs::path& dir = scratch.dir;
    auto names = makeFiles(dir, state.range(0));
    if (bench::runCommand(publishArgs(dir, names), dir / "in").status != 0) {
        state.SkipWithError("publish failed");
        return;
    }
    fs::remove_all(dir / "in");
    fs::path archive = dir / "many.qpk";
    bench::Side ours{{bench::qelhostPath(), "retrieve", "--from", "FROM_ARCHIVE", "--location", archive.string(),
                      "--into", (dir / "ours").string()},
                     {}, dir / "ours", bench::clearing(dir / "ours")};
    bench::Side unzip{{"unzip", "-q", "-d", (dir / "unzip").string(), archive.string(), "-x", "PackageMetaData"},
                      {}, dir / "unzip", bench::clearing(dir / "unzip")};
    bool ran = false;
    for (auto _ : state) ran = bench::compare(state, "unzip", ours, unzip);
    if (ran) perEntry(state, "unzip", kRetrieveBaseMiB, kRetrieveBytesPerEntry);
}
BENCHMARK(BM_RetrieveManyEntries)->Arg(10000)->Arg(250000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

// One empty stored member with a 7-byte name and N directory entries on its local header, the
// Zip64 end records after them: 2,000,000 of them make about 106 MB.
void writeCrowded(const fs::path& path, uint64_t n) {
    std::ofstream out(path, std::ios::binary);
    archtest::CraftEntry e{"0000000", "", "", 0, 0, 0, 0, 0, 0, false};
    const std::string local = archtest::craftLocal(e), entry = archtest::craftCentral(e);
    out << local;
    for (uint64_t i = 0; i < n; ++i) out << entry;
    out << archtest::craftEnd(n, n * entry.size(), local.size(), true, local.size() + n * entry.size());
}

void BM_RetrieveCrowdedArchive(benchmark::State& state) {
    bench::Scratch scratch("crowded");
    fs::path archive = scratch.dir / "crowded.qpk";
    writeCrowded(archive, static_cast<uint64_t>(state.range(0)));
    bench::Side ours{{bench::qelhostPath(), "retrieve", "--from", "FROM_ARCHIVE", "--location", archive.string(),
                      "--into", (scratch.dir / "ours").string()},
                     {}, scratch.dir / "ours", bench::clearing(scratch.dir / "ours")};
    bench::Run r;
    for (auto _ : state) r = bench::runProcess(ours);
    const double size = static_cast<double>(fs::file_size(archive)) / 1048576.0;
    state.counters["archive_MiB"] = size;
    state.counters["qelhost_s"] = r.seconds;
    state.counters["qelhost_peak_MiB"] = r.peakKiB / 1024.0;
    state.counters["refused"] = r.status != 0;
    if (r.peakKiB / 1024.0 > 2 * size) state.SkipWithError("its peak RSS is more than twice its size");
}
BENCHMARK(BM_RetrieveCrowdedArchive)->Arg(2000000)->Iterations(1)->Unit(benchmark::kSecond);

// N empty stored members named by 7 hex digits, each with its own local header, the Zip64 end
// records after them: 1,000,000 of them make about 90 MB.
void writeMinimal(const fs::path& path, uint64_t n) {
    std::ofstream out(path, std::ios::binary);
    std::string central;
    uint64_t offset = 0;
    for (uint64_t i = 0; i < n; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "%07llx", static_cast<unsigned long long>(i));
        archtest::CraftEntry e{name, "", "", 0, 0, 0, 0, 0, offset, false};
        const std::string local = archtest::craftLocal(e);
        out << local;
        offset += local.size();
        central += archtest::craftCentral(e);
    }
    out << central << archtest::craftEnd(n, central.size(), offset, true, offset + central.size());
}

void BM_RetrieveMinimalEntries(benchmark::State& state) {
    bench::Scratch scratch("minimal");
    fs::path archive = scratch.dir / "minimal.qpk";
    writeMinimal(archive, static_cast<uint64_t>(state.range(0)));
    bench::Side ours{{bench::qelhostPath(), "retrieve", "--from", "FROM_ARCHIVE", "--location", archive.string(),
                      "--into", (scratch.dir / "ours").string()},
                     {}, scratch.dir / "ours", bench::clearing(scratch.dir / "ours")};
    bench::Run r;
    for (auto _ : state) {
        ours.prepare();
        r = bench::runProcess(ours);
    }
    const double size = static_cast<double>(fs::file_size(archive)) / 1048576.0;
    state.counters["archive_MiB"] = size;
    state.counters["qelhost_s"] = r.seconds;
    state.counters["qelhost_peak_MiB"] = r.peakKiB / 1024.0;
    state.counters["peak_budget_MiB"] = 2 * size + 64;
    const double peak = r.peakKiB / 1024.0;
    const double perMember = r.peakKiB * 1024.0 / static_cast<double>(state.range(0));
    state.counters["bytes_per_member"] = perMember;
    if (r.status != 0) {
        state.SkipWithError("the retrieve failed");
    } else if (peak > 2 * size + 64) {
        char why[192];
        std::snprintf(why, sizeof why,
                      "peak RSS %.0f MiB (%.0f bytes a member) is more than twice the archive's %.0f MiB and 64 MiB",
                      peak, perMember, size);
        state.SkipWithError(why);
    }
}
BENCHMARK(BM_RetrieveMinimalEntries)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
