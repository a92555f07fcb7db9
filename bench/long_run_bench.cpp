// A host process that runs for days. Not a timed comparison: what it measures is memory.
// (a) Sessions one after another in one process, each opening a package through the call
//     routines (RETRIEVE_PACKAGE), reading its file entry (RETRIEVE_FILE) and ending (the
//     package closed, its modules released): from an archive file, Apache mod_dav, the
//     SharePoint test peer, the embedded queue store and the ActiveMQ test broker.
//     QEL_BENCH_SESSIONS sessions each (2,000).
// (b) One session publishing one small package again and again to each of the same places.
//     QEL_BENCH_PUBLISHES publishes each (2,000).
// Each runs in a process of its own (forked, after the servers started), so one's memory does
// not carry into the next. Counters: the RSS after the first round (start, when everything a
// session maps is mapped), the largest RSS seen after any round (peak), the RSS after the last
// (final), the growth from start to final per round, the memory the C library's allocator has
// handed out and not had back after the first round, after round QEL_BENCH_SETTLED (250: what a
// process keeps for good is in place by then) and after the last (heap; a leak shows here even in
// pages never touched), the heap's growth per round from the settled round to the last, and the
// descriptors open at start and at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "bench/bench_apache.h"
#include "bench/bench_broker.h"
#include "bench/process_bench.h"
#include "common/contract/publish_records.h"
#include "host/callrt/call_api.h"
#include "host/core/host.h"
#include "host/publish/publish_routine.h"
#include "tests/peers/sharepoint_peer.h"

namespace {

namespace fs = std::filesystem;
using qelhost::callrt::Arg;
using qelhost::callrt::CharVar;

int64_t envOr(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v && std::atoll(v) > 0 ? std::atoll(v) : fallback;
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// What the C library's allocator hands out and has not had back: a leak shows here even in pages
// never touched.
long heapInUseKiB() {
    struct mallinfo2 m = mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n - 3;   // ".", ".." and the listing's own
}

// What a child reports back.
struct Figures {
    long startKiB = 0, peakKiB = 0, finalKiB = 0, startHeapKiB = 0, settledHeapKiB = 0, finalHeapKiB = 0;
    int64_t settledRound = 0;
    int startFds = 0, finalFds = 0;
    int64_t rounds = 0;
    double seconds = 0;
    char failure[512] = {};
};

// Runs `rounds` rounds of `round` in a child process; the first round sets the start figures.
// The heap is taken again after round settledAt (0: QEL_BENCH_SETTLED, else 250).
Figures inChild(int64_t rounds, const std::function<std::string(int64_t)>& round, int64_t settledAt = 0) {
    Figures f;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        std::snprintf(f.failure, sizeof f.failure, "pipe: %s", std::strerror(errno));
        return f;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        Figures c;
        const int64_t settled = std::min(settledAt ? settledAt : envOr("QEL_BENCH_SETTLED", 250), rounds);
        auto start = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < rounds; ++i) {
            std::string failure = round(i);
            if (!failure.empty()) {
                std::snprintf(c.failure, sizeof c.failure, "round %lld: %s", static_cast<long long>(i + 1), failure.c_str());
                break;
            }
            long rss = residentKiB();
            if (i == 0) {
                c.startKiB = rss;
                c.startFds = openDescriptors();
                c.startHeapKiB = heapInUseKiB();
            }
            if (i + 1 == settled) {
                c.settledHeapKiB = heapInUseKiB();
                c.settledRound = settled;
            }
            c.peakKiB = std::max(c.peakKiB, rss);
            c.finalKiB = rss;
            c.rounds = i + 1;
        }
        c.finalFds = openDescriptors();
        c.finalHeapKiB = heapInUseKiB();
        c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ssize_t ignored = write(pipeFds[1], &c, sizeof c);
        (void)ignored;
        _exit(0);
    }
    close(pipeFds[1]);
    if (read(pipeFds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f))
        std::snprintf(f.failure, sizeof f.failure, "the child process ended without its figures");
    close(pipeFds[0]);
    waitpid(pid, nullptr, 0);
    return f;
}

void report(benchmark::State& state, const Figures& f) {
    if (f.failure[0]) {
        state.SkipWithError(f.failure);
        return;
    }
    state.counters["rounds"] = static_cast<double>(f.rounds);
    state.counters["rss_start_MiB"] = f.startKiB / 1024.0;
    state.counters["rss_peak_MiB"] = f.peakKiB / 1024.0;
    state.counters["rss_final_MiB"] = f.finalKiB / 1024.0;
    state.counters["rss_growth_MiB"] = (f.finalKiB - f.startKiB) / 1024.0;
    state.counters["growth_KiB_per_round"] = f.rounds > 1 ? double(f.finalKiB - f.startKiB) / double(f.rounds - 1) : 0;
    state.counters["heap_start_MiB"] = f.startHeapKiB / 1024.0;
    state.counters["heap_settled_MiB"] = f.settledHeapKiB / 1024.0;
    state.counters["settled_round"] = static_cast<double>(f.settledRound);
    state.counters["heap_final_MiB"] = f.finalHeapKiB / 1024.0;
    state.counters["heap_bytes_per_round_after_settled"] =
        f.rounds > f.settledRound ? double(f.finalHeapKiB - f.settledHeapKiB) * 1024 / double(f.rounds - f.settledRound) : 0;
    state.counters["fds_start"] = f.startFds;
    state.counters["fds_final"] = f.finalFds;
    state.counters["ms_per_round"] = f.rounds ? f.seconds * 1000 / double(f.rounds) : 0;
}

// The scratch folder, the published packages and the servers, set up once for the program.
struct Places {
    fs::path dir;
    std::string archive, davUrl, queueUrl = "mqseries://QM1/PKGS";
    peers::SharePointPeer sharePoint;
    bool sharePointUp = false;
    std::unique_ptr<bench::TestBroker> broker;
    std::string problem;

    Places() {
        dir = fs::temp_directory_path() / ("qel_bench_long_run_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "in");
        std::ofstream(dir / "in" / "notes.txt") << "a small file that every session reads back\n";
        setenv("QEL_QUEUE_STORE", (dir / "store").c_str(), 1);
        const std::string notes = (dir / "in" / "notes.txt").string();
        archive = (dir / "long.qpk").string();
        need({"publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir.string(), "--option",
              "ARCHIVE_NAME=long", "--text-file", notes});
        if (benchApache()) {
            davUrl = benchApache()->url("/dav/long-run");
            need({"publish", "--to", "WEBDAV", "--location", davUrl, "--text-file", notes});
        }
        if ((sharePointUp = sharePoint.start()))
            need({"publish", "--to", "SHAREPOINT", "--option", "SITE_URL=" + sharePoint.siteUrl(), "--option",
                  "LIST_NAME=Documents", "--option", "INITIALIZE_SITE", "--option", "COLLECTION_FOLDER=longrun",
                  "--option", "HTTP_USER=" + sharePoint.user, "--option", "HTTP_PASSWORD=" + sharePoint.password,
                  "--text-file", notes});
        need({"queue", "define", "QM1/PKGS"});
        need({"queue", "define", "QM1/PUBLISHED"});
        need({"publish", "--to", "QUEUE", "--location", queueUrl, "--text-file", notes});
        broker = std::make_unique<bench::TestBroker>(dir / "broker");
        if (broker->stomp) {
            setenv("QEL_QUEUE_BROKER", broker->url().c_str(), 1);
            need({"publish", "--to", "QUEUE", "--location", queueUrl, "--text-file", notes});
            unsetenv("QEL_QUEUE_BROKER");
        }
    }
    ~Places() {
        broker.reset();
        fs::remove_all(dir);
    }
    void need(std::vector<std::string> args) {
        args.insert(args.begin(), bench::qelhostPath());
        if (problem.empty() && bench::runCommand(args).status != 0) problem = "setting up failed: qelhost " + args[1];
    }
    std::vector<std::pair<std::string, std::string>> sharePointOptions(const std::string& folder) const {
        return {{"LIST_NAME", "Documents"}, {"COLLECTION_FOLDER", folder}, {"HTTP_USER", sharePoint.user},
                {"HTTP_PASSWORD", sharePoint.password}};
    }
};

Places& places() {
    static Places p;
    return p;
}

// One session: the package opened through the call routines, its file entry read into a file,
// the session ended; anything the host allocator saw left over is a failure.
std::string retrievalSession(const std::string& from, const std::string& location,
                             const std::vector<std::pair<std::string, std::string>>& options) {
    const fs::path out = places().dir / "out.txt";
    std::string failure;
    {
        qelhost::HostRuntime runtime;
        double id = 0, count = 0, rc = 0;
        CharVar word(32, from), where(512, location);
        std::string names;
        for (const auto& [name, value] : options) names += (names.empty() ? "" : ",") + name;
        CharVar nameList(256, names);
        std::vector<CharVar> values;
        values.reserve(options.size());
        for (const auto& option : options) values.emplace_back(256, option.second);
        std::vector<Arg> args{Arg::num(id), Arg::chr(word), Arg::chr(where), Arg::num(count), Arg::num(rc)};
        if (!options.empty()) {
            args.push_back(Arg::chr(nameList));
            for (CharVar& v : values) args.push_back(Arg::chr(v));
        }
        qelhost::callrt::callRoutine("RETRIEVE_PACKAGE", args);
        if (rc != 0) failure = "RETRIEVE_PACKAGE: " + qelhost::callrt::lastMessage();
        double entry = 2, fileRc = 0;
        CharVar target(512, "FILENAME:" + out.string());
        if (failure.empty()) {
            qelhost::callrt::callRoutine("RETRIEVE_FILE", std::vector<Arg>{Arg::num(entry), Arg::chr(target), Arg::num(fileRc)});
            if (fileRc != 0) failure = "RETRIEVE_FILE: " + qelhost::callrt::lastMessage();
        }
        runtime.endSession();
        for (const std::string& p : runtime.problems()) failure += (failure.empty() ? "" : "; ") + p;
    }
    std::error_code ec;
    if (failure.empty() && fs::file_size(out, ec) == 0) failure = "the file entry did not arrive";
    fs::remove(out, ec);
    return failure;
}

// Sessions in a child process; the queue service of the child on the test broker when asked.
void sessions(benchmark::State& state, const std::string& from, const std::string& location,
              const std::vector<std::pair<std::string, std::string>>& options, bool onBroker = false) {
    if (!places().problem.empty()) return state.SkipWithError(places().problem.c_str());
    if (onBroker && !places().broker->stomp) return state.SkipWithError("the test broker did not start");
    int64_t rounds = envOr("QEL_BENCH_SESSIONS", 2000);
    for (auto _ : state)
        report(state, inChild(rounds, [&](int64_t i) {
                   if (i == 0 && onBroker) setenv("QEL_QUEUE_BROKER", places().broker->url().c_str(), 1);
                   return retrievalSession(from, location, options);
               }));
}

void BM_SessionsArchive(benchmark::State& state) { sessions(state, "FROM_ARCHIVE", places().archive, {}); }
BENCHMARK(BM_SessionsArchive)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SessionsWebDav(benchmark::State& state) {
    if (places().davUrl.empty()) return state.SkipWithError("apache did not start");
    sessions(state, "FROM_WEBDAV", places().davUrl, {});
}
BENCHMARK(BM_SessionsWebDav)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SessionsSharePoint(benchmark::State& state) {
    if (!places().sharePointUp) return state.SkipWithError("the SharePoint peer did not start");
    sessions(state, "FROM_SHAREPOINT", places().sharePoint.siteUrl(), places().sharePointOptions("longrun"));
}
BENCHMARK(BM_SessionsSharePoint)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SessionsQueue(benchmark::State& state) { sessions(state, "FROM_QUEUE", places().queueUrl, {}); }
BENCHMARK(BM_SessionsQueue)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SessionsQueueBroker(benchmark::State& state) { sessions(state, "FROM_QUEUE", places().queueUrl, {}, true); }
BENCHMARK(BM_SessionsQueueBroker)->Iterations(1)->Unit(benchmark::kMillisecond);

// One session publishing the small package again and again by spec, in a child process (on the
// test broker when asked). With fillFirst, as many rounds again come first, and the heap is taken
// after them: what fills a bounded cache meanwhile is not counted as growth.
void publishes(benchmark::State& state, qelhost::publish::PublishSpec spec, bool onBroker = false,
               bool fillFirst = false) {
    if (!places().problem.empty()) return state.SkipWithError(places().problem.c_str());
    if (onBroker && !places().broker->stomp) return state.SkipWithError("the test broker did not start");
    const int64_t measured = envOr("QEL_BENCH_PUBLISHES", 2000);
    const int64_t rounds = fillFirst ? 2 * measured : measured;
    qelhost::publish::PackageSpec pkg;
    qelhost::publish::EntrySpec e;
    e.kind = ENTRY_TEXT_FILE;
    e.path = (places().dir / "in" / "notes.txt").string();
    pkg.entries.push_back(e);
    for (auto _ : state) {
        std::unique_ptr<qelhost::HostRuntime> runtime;
        report(state, inChild(rounds, [&](int64_t) -> std::string {
                   if (!runtime) {
                       if (onBroker) setenv("QEL_QUEUE_BROKER", places().broker->url().c_str(), 1);
                       runtime = std::make_unique<qelhost::HostRuntime>();
                   }
                   qelhost::publish::PublishOutcome outcome;
                   if (qelhost::publish::publishPackage(*runtime, pkg, spec, &outcome) != 0) return outcome.message;
                   return {};
               }, fillFirst ? measured : 0));
    }
}

qelhost::publish::PublishSpec publishTo(const std::string& to, qelhost::publish::OptionList options,
                                        const std::string& location = {}) {
    qelhost::publish::PublishSpec spec;
    spec.to = to;
    spec.options = std::move(options);
    if (!location.empty()) {
        qelhost::publish::DestinationSpec d;
        d.location = location;
        spec.destinations = {d};
    }
    return spec;
}

// Each replaces the archive before it.
void BM_PublishesArchiveOneSession(benchmark::State& state) {
    publishes(state, publishTo("ARCHIVE", {{"ARCHIVE_PATH", places().dir.string()}, {"ARCHIVE_NAME", "published"}}));
}
BENCHMARK(BM_PublishesArchiveOneSession)->Iterations(1)->Unit(benchmark::kMillisecond);

// To one collection, each replacing the one before.
void BM_PublishesWebDavOneSession(benchmark::State& state) {
    if (places().davUrl.empty()) return state.SkipWithError("apache did not start");
    publishes(state, publishTo("WEBDAV", {{"COLLECTION_URL", benchApache()->url("/dav/long-run-publish")}}));
}
BENCHMARK(BM_PublishesWebDavOneSession)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each a new package in one collection folder of the list.
void BM_PublishesSharePointOneSession(benchmark::State& state) {
    if (!places().sharePointUp) return state.SkipWithError("the SharePoint peer did not start");
    auto options = places().sharePointOptions("longrun-publish");
    options.push_back({"SITE_URL", places().sharePoint.siteUrl()});
    publishes(state, publishTo("SHAREPOINT", options));
}
BENCHMARK(BM_PublishesSharePointOneSession)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each a new package on one queue. The store's file stays open for the process, and SQLite's page
// cache of its connection (2,000 KiB) fills as the file grows, over the first 1,500 or so.
void BM_PublishesQueueOneSession(benchmark::State& state) {
    publishes(state, publishTo("QUEUE", {}, "mqseries://QM1/PUBLISHED"), false, true);
}
BENCHMARK(BM_PublishesQueueOneSession)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PublishesQueueBrokerOneSession(benchmark::State& state) {
    publishes(state, publishTo("QUEUE", {}, "mqseries://QM1/PUBLISHED"), true);
}
BENCHMARK(BM_PublishesQueueBrokerOneSession)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
