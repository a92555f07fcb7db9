// Publishing a data set of 10 variables (bench/bench_dataset.h) at 100,000 and 400,000
// observations with `qelhost publish --dataset`, which writes it as a data set image, against
// `zip -6` of the data set's own file: both whole processes packing the same data set into one
// archive, alternating runs, medians; qelhost's peak RSS must stay flat in the count
// (bench/process_bench.h).
#include "bench/bench_dataset.h"
#include "bench/process_bench.h"
#include "host/core/host.h"

namespace {

namespace fs = std::filesystem;

void BM_PublishDataSetImage(benchmark::State& state) {
    const int64_t rows = state.range(0);
    bench::Scratch scratch("publish_ds_" + std::to_string(rows));
    const fs::path& dir = scratch.dir;
    {
        qelhost::HostRuntime runtime;
        bench::makeBenchDataSet(dir, rows);
        qelhost::data::clearLibrary("BENCH");
    }
    fs::path member;
    for (auto& e : fs::directory_iterator(dir / "lib"))
        if (e.is_regular_file()) member = e.path();
    bench::Side ours{{bench::qelhostPath(), "publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir.string(),
                      "--option", "ARCHIVE_NAME=ds", "--library", "BENCH=" + (dir / "lib").string(), "--dataset",
                      "BENCH.big"},
                     {}, dir / "ds.qpk", bench::clearing(dir / "ds.qpk")};
    bench::Side zip{{"zip", "-6", "-q", "-j", (dir / "ds.zip").string(), member.string()}, {}, dir / "ds.zip",
                    bench::clearing(dir / "ds.zip")};
    for (auto _ : state) bench::compare(state, "zip6", ours, zip);
    state.counters["observations"] = static_cast<double>(rows);
    state.counters["dataset_file_MiB"] = bench::bytesOf(member) / 1048576.0;
}
BENCHMARK(BM_PublishDataSetImage)->Arg(100000)->Arg(400000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
