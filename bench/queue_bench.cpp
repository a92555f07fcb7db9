// Publishing to the embedded queue store against the `sqlite3` tool loading the very message
// bodies that publish put (dumped from the store once, untimed) as blobs into a table of the same
// form, in one transaction, with the store's journal settings (WAL, synchronous=FULL): a large file
// (64 and 256 MiB) to a plain and to a transactional queue and a data set of 10 variables
// (250,000 and 1,000,000 observations) with `qelhost publish --to QUEUE`, and 500 small packages
// (a text file of a line each) published one after the other by one process through the publish
// routine (this program run with --publish-small). Messages are persistent: a transaction's
// commit is synced once (its puts are written in batches, their bodies apart from the rows its
// commit flips); on a plain queue a package is synced once, with its end message. Both whole
// processes, alternating runs, medians (bench/process_bench.h); qelhost's peak RSS must stay flat
// in the size. The store starts empty (a defined queue) before each of our runs, the anchor's
// database before each of its runs. QEL_BENCH_RUNS applies.
#include <cstdlib>
#include <fstream>
#include "bench/bench_dataset.h"
#include "bench/bench_input.h"
#include "bench/process_bench.h"
#include "common/module_frame.h"
#include "host/core/host.h"
#include "host/publish/publish_routine.h"
#include "common/contract/publish_records.h"

extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);

namespace {

namespace fs = std::filesystem;

constexpr char kQueue[] = "QM/BENCH";
constexpr int kSmallPackages = 500;

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// The anchor's form of the store: one table, the same columns the store fills.
constexpr char kAnchorSchema[] =
    "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\nPRAGMA wal_autocheckpoint=16384;\n"
    "CREATE TABLE messages(seq INTEGER PRIMARY KEY AUTOINCREMENT, queue TEXT NOT NULL, msgid BLOB NOT NULL,"
    " correl BLOB NOT NULL, msgtype REAL NOT NULL, representation INTEGER NOT NULL, txn INTEGER NOT NULL DEFAULT 0,"
    " body BLOB NOT NULL);\n"
    "CREATE INDEX messages_by_queue ON messages(queue, txn, seq);\n"
    "CREATE INDEX messages_by_correl ON messages(queue, correl);\n";

struct QueueBench {
    fs::path dir, store, chunks, anchorDb, script;
    bool transactional = false;   // the queue ours publishes to
    QueueBench(const fs::path& d, bool transactionalQueue)
        : dir(d), store(d / "store"), chunks(d / "chunks"), anchorDb(d / "anchor.db"), script(d / "load.sql"),
          transactional(transactionalQueue) {
        setenv("QEL_QUEUE_STORE", store.c_str(), 1);
        setenv("QEL_QUEUE_BROKER", "", 1);
    }
    // An empty store holding the defined queue.
    void freshStore() const {
        std::error_code ec;
        fs::remove_all(store, ec);
        std::vector<std::string> argv{bench::qelhostPath(), "queue", "define", kQueue};
        if (transactional) argv.push_back("--transactional");
        bench::runCommand(argv);
    }
    bench::Side ours(std::vector<std::string> entries) const {
        std::vector<std::string> argv{bench::qelhostPath(), "publish", "--to", "QUEUE", "--location",
                                      std::string("mqseries://") + kQueue};
        argv.insert(argv.end(), entries.begin(), entries.end());
        return {argv, {}, store, [this] { freshStore(); }};
    }
    // Publishes once, untimed, and writes the anchor's script over the bodies that publish put.
    bool prepareAnchor(const bench::Side& publish) const {
        freshStore();
        if (bench::runProcess(publish).status != 0) return false;
        fs::create_directories(chunks);
        const std::string db = (store / "QM.qdb").string();
        // A transaction's bodies are kept apart from its rows.
        const std::string dump = "SELECT writefile('" + chunks.string() +
                                 "/' || m.seq, coalesce(b.body, m.body)), hex(m.msgid), hex(m.correl), m.msgtype FROM "
                                 "messages m LEFT JOIN bodies b ON b.id = m.body_id ORDER BY m.seq;";
        fs::path listing = dir / "listing.txt";
        if (bench::runCommand({"sh", "-c", "sqlite3 -separator ' ' '" + db + "' \"" + dump + "\" > '" +
                                               listing.string() + "'"})
                .status != 0)
            return false;
        std::ifstream in(listing);
        std::ofstream sql(script);
        sql << kAnchorSchema << "BEGIN;\n";
        std::string written, msgid, correl, type;
        int64_t seq = 0;
        while (in >> written >> msgid >> correl >> type) {
            ++seq;
            sql << "INSERT INTO messages(queue, msgid, correl, msgtype, representation, body) VALUES('BENCH', x'"
                << msgid << "', x'" << correl << "', " << type << ", 0, readfile('" << chunks.string() << "/" << seq
                << "'));\n";
        }
        sql << "COMMIT;\n";
        return seq > 0;
    }
    bench::Side anchor() const {
        return {{"sqlite3", anchorDb.string(), ".read " + script.string()}, {}, anchorDb, [this] {
                    std::error_code ec;
                    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(anchorDb.string() + suffix, ec);
                }};
    }
    // Messages the publish put, for the report.
    double messages() const {
        std::error_code ec;
        double n = 0;
        for (auto it = fs::directory_iterator(chunks, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
};

// Arguments: MiB, then 0 a plain queue, 1 a transactional one.
void BM_QueuePublishFile(benchmark::State& state) {
    const int64_t mib = state.range(0);
    const bool transactional = state.range(1) != 0;
    bench::Scratch scratch("queue_file_" + std::to_string(mib));
    QueueBench q(scratch.dir, transactional);
    fs::path input = bench::makeInput(scratch.dir, mib);
    bench::Side ours = q.ours({"--file", input.string()});
    if (!q.prepareAnchor(ours)) {
        state.SkipWithError("the first publish failed");
        return;
    }
    for (auto _ : state) bench::compare(state, "sqlite3", ours, q.anchor());
    state.counters["file_MiB"] = static_cast<double>(mib);
    state.counters["messages"] = q.messages();
}
BENCHMARK(BM_QueuePublishFile)
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({256, 0})
    ->Args({256, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_QueuePublishDataSet(benchmark::State& state) {
    const int64_t rows = state.range(0);
    bench::Scratch scratch("queue_ds_" + std::to_string(rows));
    {
        qelhost::HostRuntime runtime;
        bench::makeBenchDataSet(scratch.dir, rows);
        qelhost::data::clearLibrary("BENCH");
    }
    QueueBench q(scratch.dir, false);
    bench::Side ours = q.ours({"--library", "BENCH=" + (scratch.dir / "lib").string(), "--dataset", "BENCH.big"});
    if (!q.prepareAnchor(ours)) {
        state.SkipWithError("the first publish failed");
        return;
    }
    for (auto _ : state) bench::compare(state, "sqlite3", ours, q.anchor());
    state.counters["observations"] = static_cast<double>(rows);
    state.counters["messages"] = q.messages();
}
BENCHMARK(BM_QueuePublishDataSet)->Arg(250000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

// 500 small packages published one after the other by one process (this program, run with
// --publish-small); arguments: 0 a plain queue, 1 a transactional one.
void BM_QueuePublishSmallPackages(benchmark::State& state) {
    const bool transactional = state.range(0) != 0;
    bench::Scratch scratch(std::string("queue_small_") + (transactional ? "t" : "p"));
    QueueBench q(scratch.dir, transactional);
    const fs::path line = scratch.dir / "line.txt";
    std::ofstream(line) << "a small package of one line\n";
    bench::Side ours{{selfPath(), "--publish-small", std::string("mqseries://") + kQueue, line.string(),
                      std::to_string(kSmallPackages)},
                     {}, q.store, [&q] { q.freshStore(); }};
    if (!q.prepareAnchor(ours)) {
        state.SkipWithError("the first publish failed");
        return;
    }
    for (auto _ : state) bench::compare(state, "sqlite3", ours, q.anchor());
    state.counters["packages"] = kSmallPackages;
    state.counters["messages"] = q.messages();
}
BENCHMARK(BM_QueuePublishSmallPackages)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// The publishing side of BM_QueuePublishSmallPackages: N packages of one text file to URL.
int publishSmall(const std::string& url, const std::string& file, int n) {
    ::setenv("QEL_MODULE_PATH", (std::string(QEL_BINARY_DIR) + "/modules").c_str(), 0);
    qelhost::HostRuntime runtime;
    hmx_main(runtime.control(), nullptr);
    qelhost::publish::PackageSpec pkg;
    qelhost::publish::EntrySpec e;
    e.kind = ENTRY_TEXT_FILE;
    e.path = file;
    pkg.entries = {e};
    qelhost::publish::PublishSpec spec;
    spec.to = "QUEUE";
    qelhost::publish::DestinationSpec d;
    d.location = url;
    spec.destinations = {d};
    for (int i = 0; i < n; ++i)
        if (qelhost::publish::publishPackage(runtime, pkg, spec, nullptr) != 0) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--publish-small") return publishSmall(argv[2], argv[3], std::atoi(argv[4]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
