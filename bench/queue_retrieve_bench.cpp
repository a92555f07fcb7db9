// Retrieving from the embedded queue store: a large file (64 and 256 MiB, the file benchmarks'
// input) and a CSV data set (250,000 and 1,000,000 rows of the data set benchmarks' 10 variables),
// each published to a queue of its own with `qelhost publish --to QUEUE`, then taken with
// `qelhost retrieve --from FROM_QUEUE` against `sqlite3` writing the same message blobs out of the
// store file into one file (its shell cannot append, so it joins them in memory first: its peak
// RSS is the data's size). Whole processes, alternating runs, medians; qelhost's peak
// RSS must stay flat in the size (bench/process_bench.h). The messages counter is the queue's
// message count: msgget gets each of them once, and each entry's count message once more.
#include <sqlite3.h>
#include <cstdlib>
#include "bench/bench_dataset.h"
#include "bench/bench_input.h"
#include "bench/process_bench.h"
#include "common/module_frame.h"
#include "host/core/host.h"

extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);

namespace {

namespace fs = std::filesystem;

constexpr const char* kManager = "QMBENCH";
constexpr const char* kQueue = "Q";

std::string queueUrl() { return std::string("mqseries://") + kManager + "/" + kQueue; }

// The store folder of this benchmark's processes, and its one queue.
bool defineQueue(const fs::path& dir) {
    ::setenv("QEL_QUEUE_STORE", (dir / "store").c_str(), 1);
    ::setenv("QEL_QUEUE_BROKER", "", 1);
    return bench::runCommand({bench::qelhostPath(), "queue", "define", std::string(kManager) + "/" + kQueue}).status == 0;
}

double messageCount(const fs::path& dir) {
    sqlite3* db = nullptr;
    double n = 0;
    if (sqlite3_open_v2((dir / "store" / (std::string(kManager) + ".qdb")).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &s, nullptr);
        if (s && sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_double(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return n;
}

// Retrieval by qelhost against sqlite3 writing every message body of the queue into a file.
void compareRetrieval(benchmark::State& state, const fs::path& dir) {
    const fs::path store = dir / "store" / (std::string(kManager) + ".qdb");
    bench::Side ours{{bench::qelhostPath(), "retrieve", "--from", "FROM_QUEUE", "--location", queueUrl(), "--into",
                      (dir / "ours").string()},
                     {}, dir / "ours", bench::clearing(dir / "ours")};
    const fs::path blobs = dir / "blobs.bin";
    bench::Side sqlite{{"sqlite3", store.string(),
                        "SELECT writefile('" + blobs.string() + "', group_concat(body, x'')) FROM (SELECT body FROM "
                        "messages WHERE queue = '" + kQueue + "' ORDER BY seq)"},
                       {}, blobs, bench::clearing(blobs)};
    for (auto _ : state) bench::compare(state, "sqlite3", ours, sqlite);
    state.counters["messages"] = messageCount(dir);
}

void BM_QueueRetrieveFile(benchmark::State& state) {
    bench::Scratch scratch("queue_retrieve_file");
    const fs::path& dir = scratch.dir;
    const int64_t mib = state.range(0);
    fs::path input = bench::makeInput(dir, mib);
    if (!defineQueue(dir) || bench::runCommand({bench::qelhostPath(), "publish", "--to", "QUEUE", "--location",
                                                 queueUrl(), "--file", input.string()})
                                     .status != 0) {
        state.SkipWithError("publishing to the queue failed");
        return;
    }
    fs::remove(input);
    compareRetrieval(state, dir);
    state.counters["file_MiB"] = static_cast<double>(mib);
}
BENCHMARK(BM_QueueRetrieveFile)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kSecond);

void BM_QueueRetrieveCsvDataSet(benchmark::State& state) {
    bench::Scratch scratch("queue_retrieve_csv");
    const fs::path& dir = scratch.dir;
    {
        qelhost::HostRuntime runtime;
        hmx_main(runtime.control(), nullptr);
        bench::makeBenchDataSet(dir, state.range(0));
    }
    if (!defineQueue(dir) ||
        bench::runCommand({bench::qelhostPath(), "publish", "--to", "QUEUE", "--location", queueUrl(), "--library",
                           "BENCH=" + (dir / "lib").string(), "--dataset-csv", "BENCH.big"})
                .status != 0) {
        state.SkipWithError("publishing to the queue failed");
        return;
    }
    compareRetrieval(state, dir);
    state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_QueueRetrieveCsvDataSet)->Arg(250000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
