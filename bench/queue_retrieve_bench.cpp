// Retrieving from the embedded queue store: a large file (64 and 256 MiB, the file benchmarks'
// input) and a CSV data set (250,000 and 1,000,000 rows of the data set benchmarks' 10 variables),
// each published to a queue of its own with `qelhost publish --to QUEUE`, then taken with
// `qelhost retrieve --from FROM_QUEUE` against `sqlite3` writing the same message blobs out of the
// store file into one file (its shell cannot append, so it joins them in memory first: its peak
// RSS is the data's size). Whole processes, alternating runs, medians; qelhost's peak
// RSS must stay flat in the size (bench/process_bench.h). The messages counter is the queue's
// message count: msgget gets each of them once, and each entry's count message once more.
// On the ActiveMQ test broker (tests/peers/activemq.sh, started here), the removal of a package of
// 250 and of 1,000 small file entries, and of one 64 MiB binary file (2,049 data messages): its
// time per message must not grow with the package.
#include <sqlite3.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include "bench/bench_dataset.h"
#include "bench/bench_input.h"
#include "bench/process_bench.h"
#include "common/module_frame.h"
#include "host/core/host.h"
#include "host/publish/publish_routine.h"
#include "common/contract/retrieve_records.h"

extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);
StatusCode msggetInstantiate(HostAllocator* allocator, void* operations, void*, void*);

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

// The test broker for the removal benchmark, stopped when the benchmark ends.
struct Broker {
    fs::path dir;
    int port = 0;
    explicit Broker(const fs::path& d) : dir(d) {
        const std::string script = std::string(QEL_SOURCE_DIR) + "/tests/peers/activemq.sh";
        if (bench::runCommand({script, "start", dir.string()}).status != 0) return;
        std::ifstream in(dir / "broker.env");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("QEL_TEST_BROKER_PORT=", 0) == 0) port = std::atoi(line.c_str() + 21);
    }
    ~Broker() { bench::runCommand({std::string(QEL_SOURCE_DIR) + "/tests/peers/activemq.sh", "stop", dir.string()}); }
};

void BM_BrokerRemovePackage(benchmark::State& state) {
    bench::Scratch scratch("queue_remove");
    const fs::path& dir = scratch.dir;
    Broker broker(dir / "broker");
    if (broker.port == 0) {
        state.SkipWithError("the test broker did not start");
        return;
    }
    ::setenv("QEL_MODULE_PATH", (std::string(QEL_BINARY_DIR) + "/modules").c_str(), 0);
    qelhost::HostRuntime runtime;
    hmx_main(runtime.control(), nullptr);
    qelhost::setConfigValue("QEL_QUEUE_STORE", (dir / "store").string());
    qelhost::setConfigValue("QEL_QUEUE_BROKER", "stomp://127.0.0.1:" + std::to_string(broker.port));
    const std::string path = std::string(kManager) + "/R" + std::to_string(state.range(0)) + "_" +
                             std::to_string(state.range(1));
    const int64_t fileBytes = state.range(1) * 1024 * 1024;   // 0: a small text file per entry
    qelhost::publish::PackageSpec pkg;
    for (int64_t k = 0; k < state.range(0); ++k) {
        const fs::path f = dir / ("f" + std::to_string(k) + ".txt");
        if (fileBytes) {
            std::ofstream out(f, std::ios::binary);
            const std::string block(1024 * 1024, 'q');
            for (int64_t m = 0; m < state.range(1); ++m) out << block;
        } else {
            std::ofstream(f) << "entry " << k << "\n";
        }
        qelhost::publish::EntrySpec e;
        e.kind = fileBytes ? ENTRY_BINARY_FILE : ENTRY_TEXT_FILE;
        e.path = f.string();
        pkg.entries.push_back(e);
    }
    qelhost::publish::PublishSpec spec;
    spec.to = "QUEUE";
    qelhost::publish::DestinationSpec d;
    d.location = "mqseries://" + path;
    spec.destinations = {d};
    if (qelhost::publish::publishPackage(runtime, pkg, spec, nullptr) != 0) {
        state.SkipWithError("publishing to the broker failed");
        return;
    }
    RetrieveOps ops{};
    msggetInstantiate(runtime.control()->hostAllocator, &ops, nullptr, nullptr);
    const std::string url = "mqseries://" + path;
    PackageHandle* p = nullptr;
    StatusCode st = ops.openLocation(ops.instance, nullptr, url.data(), static_cast<int32_t>(url.size()));
    if (st == 0) st = ops.openPackage(ops.instance, nullptr, nullptr, &p);
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (st == 0 && p) st = ops.deletePackage(ops.instance, p, nullptr, nullptr);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ops.terminate(ops.instance);
    if (st != 0 || !p) {
        state.SkipWithError(("removal failed: status " + std::to_string(st)).c_str());
        return;
    }
    // Count and data messages of 32,767 bytes per entry, then header and end.
    const int64_t data = fileBytes ? (fileBytes + 32766) / 32767 : 1;
    const double messages = static_cast<double>((1 + data) * state.range(0) + 2);
    state.counters["entries"] = static_cast<double>(state.range(0));
    state.counters["messages"] = messages;
    state.counters["remove_s"] = seconds;
    state.counters["ms_per_message"] = seconds * 1000 / messages;
}
BENCHMARK(BM_BrokerRemovePackage)->Args({250, 0})->Args({1000, 0})->Args({1, 64})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
