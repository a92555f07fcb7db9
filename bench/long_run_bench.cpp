// A host process that runs for days. Not a timed comparison: what it measures is memory.
// (a) Sessions one after another in one process, each opening a package through the call
//     routines (RETRIEVE_PACKAGE), reading its file entry (RETRIEVE_FILE) and ending (the
//     package closed, its modules released): from an archive file, Apache mod_dav, the
//     SharePoint test peer and the embedded queue store. QEL_BENCH_SESSIONS sessions each (2,000).
// (b) One session publishing to Apache mod_dav again and again. QEL_BENCH_PUBLISHES (3,000).
// Each runs in a process of its own (forked, after the servers started), so one's memory does
// not carry into the next. Counters: the RSS after the first session or publish (start, when
// everything a session maps is mapped), the largest RSS seen after any of them (peak), the RSS
// after the last (final), the growth from start to final per session, the memory the C library's
// allocator has handed out and not had back at start and at the end (heap), and the descriptors
// open at start and at the end.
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
#include <string>
#include <vector>
#include "bench/bench_apache.h"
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
    long startKiB = 0, peakKiB = 0, finalKiB = 0, startHeapKiB = 0, finalHeapKiB = 0;
    int startFds = 0, finalFds = 0;
    int64_t rounds = 0;
    double seconds = 0;
    char failure[512] = {};
};

// Runs `rounds` rounds of `round` in a child process; the first round sets the start figures.
Figures inChild(int64_t rounds, const std::function<std::string(int64_t)>& round) {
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
    state.counters["heap_final_MiB"] = f.finalHeapKiB / 1024.0;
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
        need({"publish", "--to", "QUEUE", "--location", queueUrl, "--text-file", notes});
    }
    ~Places() { fs::remove_all(dir); }
    void need(std::vector<std::string> args) {
        args.insert(args.begin(), bench::qelhostPath());
        if (problem.empty() && bench::runCommand(args).status != 0) problem = "setting up failed: qelhost " + args[1];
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

void sessions(benchmark::State& state, const std::string& from, const std::string& location,
              const std::vector<std::pair<std::string, std::string>>& options) {
    if (!places().problem.empty()) return state.SkipWithError(places().problem.c_str());
    int64_t rounds = envOr("QEL_BENCH_SESSIONS", 2000);
    for (auto _ : state)
        report(state, inChild(rounds, [&](int64_t) { return retrievalSession(from, location, options); }));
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
    const peers::SharePointPeer& peer = places().sharePoint;
    sessions(state, "FROM_SHAREPOINT", peer.siteUrl(),
             {{"LIST_NAME", "Documents"}, {"COLLECTION_FOLDER", "longrun"}, {"HTTP_USER", peer.user},
              {"HTTP_PASSWORD", peer.password}});
}
BENCHMARK(BM_SessionsSharePoint)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SessionsQueue(benchmark::State& state) { sessions(state, "FROM_QUEUE", places().queueUrl, {}); }
BENCHMARK(BM_SessionsQueue)->Iterations(1)->Unit(benchmark::kMillisecond);

// Publishes to one collection, each replacing the one before, in one session.
void BM_PublishesWebDavOneSession(benchmark::State& state) {
    if (!places().problem.empty()) return state.SkipWithError(places().problem.c_str());
    if (places().davUrl.empty()) return state.SkipWithError("apache did not start");
    int64_t rounds = envOr("QEL_BENCH_PUBLISHES", 3000);
    qelhost::publish::PackageSpec pkg;
    qelhost::publish::EntrySpec e;
    e.kind = ENTRY_TEXT_FILE;
    e.path = (places().dir / "in" / "notes.txt").string();
    pkg.entries.push_back(e);
    qelhost::publish::PublishSpec spec;
    spec.to = "WEBDAV";
    spec.options = {{"COLLECTION_URL", benchApache()->url("/dav/long-run-publish")}};
    for (auto _ : state) {
        std::unique_ptr<qelhost::HostRuntime> runtime;
        report(state, inChild(rounds, [&](int64_t) -> std::string {
                   if (!runtime) runtime = std::make_unique<qelhost::HostRuntime>();
                   qelhost::publish::PublishOutcome outcome;
                   if (qelhost::publish::publishPackage(*runtime, pkg, spec, &outcome) != 0) return outcome.message;
                   return {};
               }));
    }
}
BENCHMARK(BM_PublishesWebDavOneSession)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
