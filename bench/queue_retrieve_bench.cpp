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
// time per message must not grow with the package. A retrieval of 100, 500 and 1,000 small
// packages from the broker against the same from the embedded store (`qelhost retrieve`, whole
// processes): its time per package must not grow with the queue. And a reader holding an old list
// of 20 packages that another reader removed: each of its deletes learns that the package is gone
// (one look), against a delete of a package that is there. And one reader draining a queue of
// 500 (250) and one of 2,000 (4,000) small packages from the broker, reading each package before it
// deletes it, also with 10,000 messages of another application on the queue, the store's drain of
// the larger beside it: the time a package must not grow with the queue (per_package_growth, at
// most 1.5). And the open of a queue of 250 and of 2,000 packages of 3 small entries, and of one package
// of 250 and of 2,000 entries, on the store and on the broker: the time a package and the time an
// entry must not grow (per_package_growth, per_entry_growth, at most 1.5). Run by name,
// scripts/bench.sh queue_retrieve_bench.
#include <sqlite3.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include "bench/bench_dataset.h"
#include "bench/bench_input.h"
#include "bench/bench_broker.h"
#include "bench/process_bench.h"
#include "common/module_frame.h"
#include "host/core/host.h"
#include "host/publish/publish_routine.h"
#include "common/contract/retrieve_records.h"
#include "host/queue/queue_backend.h"
#include "msgget/msgget_records.h"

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

// A package of small entries: text files of one line each, made in dir once.
qelhost::publish::PackageSpec smallPackage(const fs::path& dir, int64_t entries) {
    qelhost::publish::PackageSpec pkg;
    for (int64_t k = 0; k < entries; ++k) {
        const fs::path f = dir / ("small" + std::to_string(k) + ".txt");
        if (!fs::exists(f)) std::ofstream(f) << "a small entry\n";
        qelhost::publish::EntrySpec e;
        e.kind = ENTRY_TEXT_FILE;
        e.path = f.string();
        pkg.entries.push_back(e);
    }
    return pkg;
}

// A publish to the queue at path.
qelhost::publish::PublishSpec toQueue(const std::string& path) {
    qelhost::publish::PublishSpec spec;
    spec.to = "QUEUE";
    qelhost::publish::DestinationSpec d;
    d.location = "mqseries://" + path;
    spec.destinations = {d};
    return spec;
}

using Broker = bench::TestBroker;

// The session's queue service on the bench's own store and its broker; false when the broker
// did not start.
bool brokerSession(benchmark::State& state, const fs::path& dir, const Broker& broker, qelhost::HostRuntime& runtime) {
    if (broker.stomp == 0) {
        state.SkipWithError("the test broker did not start");
        return false;
    }
    ::setenv("QEL_MODULE_PATH", (std::string(QEL_BINARY_DIR) + "/modules").c_str(), 0);
    hmx_main(runtime.control(), nullptr);
    qelhost::setConfigValue("QEL_QUEUE_STORE", (dir / "store").string());
    qelhost::setConfigValue("QEL_QUEUE_BROKER", "stomp://127.0.0.1:" + std::to_string(broker.stomp));
    return true;
}

void BM_BrokerRemovePackage(benchmark::State& state) {
    bench::Scratch scratch("queue_remove");
    const fs::path& dir = scratch.dir;
    Broker broker(dir / "broker");
    qelhost::HostRuntime runtime;
    if (!brokerSession(state, dir, broker, runtime)) return;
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
    if (qelhost::publish::publishPackage(runtime, pkg, toQueue(path), nullptr) != 0) {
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

// N small packages (each of entries small entries) published in-process to the queue at path.
bool publishSmall(qelhost::HostRuntime& runtime, const fs::path& dir, const std::string& path, int64_t n,
                  int64_t entries = 1) {
    const qelhost::publish::PackageSpec pkg = smallPackage(dir, entries);
    const qelhost::publish::PublishSpec spec = toQueue(path);
    for (int64_t i = 0; i < n; ++i) {
        qelhost::publish::PublishOutcome out;
        if (qelhost::publish::publishPackage(runtime, pkg, spec, &out) != 0) {
            std::fprintf(stderr, "publish %lld of %lld to %s: %s\n", static_cast<long long>(i + 1),
                         static_cast<long long>(n), path.c_str(), out.message.c_str());
            return false;
        }
    }
    return true;
}

// qelhost retrieve of N small packages from the broker, against the same from the embedded store.
void BM_BrokerRetrievePackages(benchmark::State& state) {
    bench::Scratch scratch("queue_broker_packages");
    const fs::path& dir = scratch.dir;
    Broker broker(dir / "broker");
    if (broker.stomp == 0) {
        state.SkipWithError("the test broker did not start");
        return;
    }
    ::setenv("QEL_MODULE_PATH", (std::string(QEL_BINARY_DIR) + "/modules").c_str(), 0);
    const std::string path = std::string(kManager) + "/P" + std::to_string(state.range(0));
    const std::string brokerUrl = "stomp://127.0.0.1:" + std::to_string(broker.stomp);
    {
        qelhost::HostRuntime runtime;
        hmx_main(runtime.control(), nullptr);
        qelhost::setConfigValue("QEL_QUEUE_STORE", (dir / "store").string());
        qelhost::setConfigValue("QEL_QUEUE_BROKER", "");
        qelqueue::QueueAttributes a;
        bool ok = qelqueue::defineQueue(path, a) == 0 && publishSmall(runtime, dir, path, state.range(0));
        qelhost::setConfigValue("QEL_QUEUE_BROKER", brokerUrl);
        if (!ok || !publishSmall(runtime, dir, path, state.range(0))) {
            state.SkipWithError("publishing the packages failed");
            return;
        }
    }
    auto retrieve = [&](const std::string& broker, const fs::path& out) {
        return bench::Side{{"env", "QEL_QUEUE_BROKER=" + broker, "QEL_QUEUE_STORE=" + (dir / "store").string(),
                            bench::qelhostPath(), "retrieve", "--from", "FROM_QUEUE", "--location", "mqseries://" + path,
                            "--into", out.string()},
                           {}, out, bench::clearing(out)};
    };
    for (auto _ : state) bench::compare(state, "store", retrieve(brokerUrl, dir / "ours"), retrieve("", dir / "store_out"));
    state.counters["packages"] = static_cast<double>(state.range(0));
    state.counters["ms_per_package"] = state.counters["ours_s"] * 1000 / static_cast<double>(state.range(0));
}
BENCHMARK(BM_BrokerRetrievePackages)->Arg(100)->Arg(500)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

// One reader draining a queue of N small packages: it lists them all (one openPackage), then
// reads each package's entries and deletes it, in queue order. Seconds for the whole drain; false
// when any step failed or the queue then holds more than the others' messages.
bool drainQueue(qelhost::HostRuntime& runtime, const fs::path& dir, const std::string& path, int64_t n, size_t others,
                double& seconds) {
    RetrieveOps ops{};
    msggetInstantiate(runtime.control()->hostAllocator, &ops, nullptr, nullptr);
    const std::string url = "mqseries://" + path, target = (dir / "drained.txt").string();
    const auto start = std::chrono::steady_clock::now();
    PackageHandle* all = nullptr;
    bool ok = ops.openLocation(ops.instance, nullptr, url.data(), static_cast<int32_t>(url.size())) == 0 &&
              ops.openPackage(ops.instance, nullptr, nullptr, &all) == 0;
    int64_t deleted = 0;
    StatusCode st = ok ? 0 : 1;
    for (PackageHandle* p = all; st == 0 && p; ++deleted) {
        PackageHandle* next = p->next;
        p->next = nullptr;
        for (PackageEntry* e = p->entries; st == 0 && e; e = e->next)
            st = ops.retrieveFile(ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath);
        if (st == 0) st = ops.deletePackage(ops.instance, p, nullptr, nullptr);
        p = next;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ops.terminate(ops.instance);
    std::vector<qelqueue::Message> left;
    ok = st == 0 && deleted == n && qelqueue::browseQueue(path, left) == 0 && left.size() == others;
    if (!ok)
        std::fprintf(stderr, "drain of %s: status %#x after %lld of %lld packages, %zu messages left (%zu expected)\n",
                     path.c_str(), st, static_cast<long long>(deleted), static_cast<long long>(n), left.size(), others);
    return ok;
}

// Another application's small messages (no package's), count of them, put on the queue at path.
bool putOthers(const std::string& brokerUrl, const std::string& path, int64_t count) {
    if (count == 0) return true;
    std::unique_ptr<qelqueue::Backend> b;
    qelqueue::QueueName q;
    if (!qelqueue::splitQueuePath(path, q) || qelqueue::makeBrokerBackend(brokerUrl, "", "", b) != 0) return false;
    for (int64_t i = 0; i < count; ++i) {
        qelqueue::Message m;
        m.type = 1;
        m.body = "another application's message " + std::to_string(i);
        if (b->put(q, m, 0) != 0) return false;
    }
    return true;
}

// A drain of a small and then of a large queue of small packages on the broker (the first two
// arguments), each queue filled by the same publisher just before, and then by the third
// argument's messages of another application, which stay; the embedded store's drain of the
// large one beside it. The
// goal: the time per package of the large drain within 1.5 times that of the small one
// (per_package_growth), as it is on the store.
void BM_BrokerDrain(benchmark::State& state) {
    bench::Scratch scratch("queue_broker_drain");
    const fs::path& dir = scratch.dir;
    Broker broker(dir / "broker");
    qelhost::HostRuntime runtime;
    if (!brokerSession(state, dir, broker, runtime)) return;
    const int64_t small = state.range(0), large = state.range(1), others = state.range(2);
    const std::string brokerUrl = "stomp://127.0.0.1:" + std::to_string(broker.stomp);
    double smallS = 0, largeS = 0, storeS = 0;
    bool ok = true;
    for (auto _ : state) {
        const std::string smallPath = std::string(kManager) + "/D" + std::to_string(small);
        const std::string largePath = std::string(kManager) + "/D" + std::to_string(large);
        auto drain = [&](const std::string& path, int64_t n, double& s) {
            return publishSmall(runtime, dir, path, n) && putOthers(brokerUrl, path, others) &&
                   drainQueue(runtime, dir, path, n, static_cast<size_t>(others), s);
        };
        ok = drain(smallPath, small, smallS) && drain(largePath, large, largeS);
        qelhost::setConfigValue("QEL_QUEUE_BROKER", "");
        qelqueue::QueueAttributes a;
        ok = ok && qelqueue::defineQueue(largePath, a) == 0 && publishSmall(runtime, dir, largePath, large) &&
             drainQueue(runtime, dir, largePath, large, 0, storeS);
        qelhost::setConfigValue("QEL_QUEUE_BROKER", brokerUrl);
    }
    if (!ok) {
        state.SkipWithError("a publish or the drain of a queue failed");
        return;
    }
    const double smallMs = smallS * 1000 / static_cast<double>(small), largeMs = largeS * 1000 / static_cast<double>(large);
    state.counters["small_ms_per_package"] = smallMs;
    state.counters["large_ms_per_package"] = largeMs;
    state.counters["store_large_ms_per_package"] = storeS * 1000 / static_cast<double>(large);
    state.counters["per_package_growth"] = largeMs / smallMs;
}
BENCHMARK(BM_BrokerDrain)
    ->Args({500, 2000, 0})
    ->Args({250, 4000, 0})
    ->Args({500, 2000, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// One openPackage of the queue at path, timed; the packages and entries it listed (closed again).
bool openQueue(qelhost::HostRuntime& runtime, const std::string& path, double& seconds, int64_t& packages,
               int64_t& entries) {
    RetrieveOps ops{};
    msggetInstantiate(runtime.control()->hostAllocator, &ops, nullptr, nullptr);
    const std::string url = "mqseries://" + path;
    const auto start = std::chrono::steady_clock::now();
    PackageHandle* all = nullptr;
    const bool ok = ops.openLocation(ops.instance, nullptr, url.data(), static_cast<int32_t>(url.size())) == 0 &&
                    ops.openPackage(ops.instance, nullptr, nullptr, &all) == 0;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    packages = entries = 0;
    for (PackageHandle* p = all; p; p = p->next) {
        ++packages;
        entries += p->entryCount;
    }
    ops.closePackage(ops.instance, all, nullptr, nullptr);
    ops.terminate(ops.instance);
    return ok;
}

// The open of a queue (msgget's openPackage: every message looked at once, each package's end
// message and every message of its entries looked for) on the embedded store (0) or the broker
// (1): 250 and 2,000 packages of 3 small entries, and one package of 250 and one of 2,000
// entries. The goals: the time a package of the larger queue within 1.5 times that of the
// smaller (per_package_growth), and the time an entry of the larger package within 1.5 times
// that of the smaller (per_entry_growth).
void BM_QueueOpen(benchmark::State& state) {
    bench::Scratch scratch("queue_open");
    const fs::path& dir = scratch.dir;
    const bool onBroker = state.range(0) == 1;
    std::optional<Broker> broker;
    qelhost::HostRuntime runtime;
    if (onBroker) {
        broker.emplace(dir / "broker");
        if (!brokerSession(state, dir, *broker, runtime)) return;
    } else {
        ::setenv("QEL_MODULE_PATH", (std::string(QEL_BINARY_DIR) + "/modules").c_str(), 0);
        hmx_main(runtime.control(), nullptr);
        qelhost::setConfigValue("QEL_QUEUE_STORE", (dir / "store").string());
        qelhost::setConfigValue("QEL_QUEUE_BROKER", "");
    }
    struct Case {
        int64_t packages, entries;
        double seconds = 0;
    } cases[] = {{250, 3}, {2000, 3}, {1, 250}, {1, 2000}};
    bool ok = true;
    for (auto _ : state) {
        for (Case& c : cases) {
            const std::string path = std::string(kManager) + "/O" + std::to_string(c.packages) + "_" +
                                     std::to_string(c.entries);
            qelqueue::QueueAttributes a;
            int64_t packages = 0, entries = 0;
            ok = ok && (onBroker || qelqueue::defineQueue(path, a) == 0) &&
                 publishSmall(runtime, dir, path, c.packages, c.entries) &&
                 openQueue(runtime, path, c.seconds, packages, entries) && packages == c.packages &&
                 entries == c.packages * c.entries;
        }
    }
    if (!ok) {
        state.SkipWithError("a publish or an open failed");
        return;
    }
    const double smallMs = cases[0].seconds * 1000 / 250, largeMs = cases[1].seconds * 1000 / 2000;
    const double smallUs = cases[2].seconds * 1e6 / 250, largeUs = cases[3].seconds * 1e6 / 2000;
    state.counters["small_ms_per_package"] = smallMs;
    state.counters["large_ms_per_package"] = largeMs;
    state.counters["per_package_growth"] = largeMs / smallMs;
    state.counters["small_us_per_entry"] = smallUs;
    state.counters["large_us_per_entry"] = largeUs;
    state.counters["per_entry_growth"] = largeUs / smallUs;
}
BENCHMARK(BM_QueueOpen)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// A reader that opened 20 packages of 5 entries, which another reader then removed: each of its
// deletes finds the package gone; against deletes of packages that are there.
void BM_BrokerStaleReader(benchmark::State& state) {
    bench::Scratch scratch("queue_stale_reader");
    const fs::path& dir = scratch.dir;
    Broker broker(dir / "broker");
    qelhost::HostRuntime runtime;
    if (!brokerSession(state, dir, broker, runtime)) return;
    const std::string path = std::string(kManager) + "/STALE";
    constexpr int kPackages = 20;
    const qelhost::publish::PackageSpec pkg = smallPackage(dir, 5);
    const qelhost::publish::PublishSpec spec = toQueue(path);
    const std::string url = "mqseries://" + path;
    // Each reader an instance with a connection of its own (the location names a queue system).
    auto openAll = [&](RetrieveOps& ops, std::vector<PackageHandle*>& list) {
        msggetInstantiate(runtime.control()->hostAllocator, &ops, nullptr, nullptr);
        PackageHandle* all = nullptr;
        if (ops.openLocation(ops.instance, nullptr, url.data(), static_cast<int32_t>(url.size())) != 0 ||
            ops.openPackage(ops.instance, nullptr, nullptr, &all) != 0)
            return false;
        for (PackageHandle* p = all; p; p = p->next) list.push_back(p);
        for (PackageHandle* p : list) p->next = nullptr;
        return list.size() == kPackages;
    };
    auto deleteAll = [](RetrieveOps& ops, const std::vector<PackageHandle*>& list, StatusCode want, double& seconds) {
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        for (PackageHandle* p : list) ok = ops.deletePackage(ops.instance, p, nullptr, nullptr) == want && ok;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return ok;
    };
    double fresh = 0, stale = 0;
    bool ok = true;
    for (auto _ : state) {
        for (int i = 0; i < kPackages && ok; ++i) ok = qelhost::publish::publishPackage(runtime, pkg, spec, nullptr) == 0;
        RetrieveOps old{}, owner{};
        std::vector<PackageHandle*> oldList, ownerList;
        ok = ok && openAll(old, oldList) && openAll(owner, ownerList);
        ok = ok && deleteAll(owner, ownerList, 0, fresh) && deleteAll(old, oldList, PUB_E_QUEUE_TAKEN, stale);
        if (old.instance) old.terminate(old.instance);
        if (owner.instance) owner.terminate(owner.instance);
    }
    if (!ok) {
        state.SkipWithError("a publish, open or delete did not answer as it should");
        return;
    }
    state.counters["packages"] = kPackages;
    state.counters["fresh_ms_per_package"] = fresh * 1000 / kPackages;
    state.counters["stale_ms_per_package"] = stale * 1000 / kPackages;
}
BENCHMARK(BM_BrokerStaleReader)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
