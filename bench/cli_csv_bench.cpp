// The command line's CSV paths at 62,500, 250,000 and 1,000,000 rows of 10 columns (6 numeric,
// 4 character): `qelhost publish --csv` against `sqlite3 .import --csv` of the same file into a
// table (both read the CSV and store it), and `qelhost retrieve` of that package (a data set
// and its CSV) against `sqlite3 -csv` writing the table to a CSV file. Whole processes,
// alternating runs, medians; qelhost's peak RSS must stay flat in the row count
// (bench/process_bench.h).
#include <cstdio>
#include "bench/process_bench.h"

namespace {

namespace fs = std::filesystem;

fs::path makeCsv(const fs::path& dir, int64_t rows) {
    fs::path p = dir / "rows.csv";
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fputs("n0,n1,n2,n3,n4,n5,c6,c7,c8,c9\r\n", f);
    for (int64_t i = 0; i < rows; ++i) {
        std::fprintf(f, "%lld", static_cast<long long>(i));
        for (int v = 1; v < 6; ++v) std::fprintf(f, ",%.3f", (i * 7 + v) / 8.0 - 1000.0);
        for (int v = 6; v < 10; ++v) std::fprintf(f, ",s%07lld", static_cast<long long>((i + v) % 10000000));
        std::fputs("\r\n", f);
    }
    std::fclose(f);
    return p;
}

std::vector<std::string> publishArgs(const fs::path& dir, const fs::path& csv) {
    return {bench::qelhostPath(), "publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir.string(),
            "--option", "ARCHIVE_NAME=rows", "--csv", csv.string()};
}

std::vector<std::string> sqliteImport(const fs::path& db, const fs::path& csv) {
    return {"sqlite3", db.string(), ".import --csv " + csv.string() + " t"};
}

void BM_CliPublishCsv(benchmark::State& state) {
    bench::Scratch scratch("cli_publish_csv");
    const fs::path& dir = scratch.dir;
    fs::path csv = makeCsv(dir, state.range(0));
    bench::Side ours{publishArgs(dir, csv), {}, dir / "rows.qpk", bench::clearing(dir / "rows.qpk")};
    bench::Side sqlite{sqliteImport(dir / "rows.db", csv), {}, dir / "rows.db", bench::clearing(dir / "rows.db")};
    for (auto _ : state) bench::compare(state, "sqlite3", ours, sqlite);
    state.counters["rows"] = static_cast<double>(state.range(0));
    state.counters["csv_MiB"] = bench::bytesOf(csv) / 1048576.0;
}
BENCHMARK(BM_CliPublishCsv)->Arg(62500)->Arg(250000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CliRetrieveCsv(benchmark::State& state) {
    bench::Scratch scratch("cli_retrieve_csv");
    const fs::path& dir = scratch.dir;
    fs::path csv = makeCsv(dir, state.range(0));
    if (bench::runCommand(publishArgs(dir, csv)).status != 0 ||
        bench::runCommand(sqliteImport(dir / "rows.db", csv)).status != 0) {
        state.SkipWithError("preparing the package or the table failed");
        return;
    }
    fs::remove(csv);
    bench::Side ours{{bench::qelhostPath(), "retrieve", "--from", "FROM_ARCHIVE", "--location",
                      (dir / "rows.qpk").string(), "--into", (dir / "ours").string()},
                     {}, dir / "ours" / "csv", bench::clearing(dir / "ours")};
    bench::Side sqlite{{"sqlite3", "-csv", "-header", (dir / "rows.db").string(), ".output " + (dir / "back.csv").string(),
                        "select * from t"},
                       {}, dir / "back.csv", bench::clearing(dir / "back.csv")};
    for (auto _ : state) bench::compare(state, "sqlite3", ours, sqlite);
    state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CliRetrieveCsv)->Arg(62500)->Arg(250000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
