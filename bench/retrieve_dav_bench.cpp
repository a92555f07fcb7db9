// Reading from WebDAV (the test Apache with mod_dav, started here), each against a named tool
// in the same run:
// (a) a package of 1,000 small files opened and every file fetched, against one curl process
//     sending the same requests (the methods and paths of Apache's access log) on one
//     connection; the requests counted by method;
// (b) a data set image of QEL_BENCH_ROWS observations (default 1,000,000) loaded from its
//     resource, against zipget loading the same image from an archive file; each in a child
//     process of its own for its peak RSS;
// (c) a package stored as one archive resource (a file of QEL_BENCH_FILE_MIB, default 256,
//     half random) opened, which downloads the archive, against `curl -o` of the resource; the
//     extraction of its file is reported beside;
// (d) opening packages of 1,000 and 10,000 entries: the time per entry of each (near linear).
//     QEL_BENCH_DAV_WIDE overrides the larger count.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include "bench/bench_dataset.h"
#include "bench/bench_input.h"
#include "common/module_frame.h"
#include "davget/davget_ops.h"
#include "host/core/host.h"
#include "host/datasets/dataset_api.h"
#include "host/publish/publish_routine.h"
#include "bench/bench_apache.h"
#include "tests/peers/peer_servers.h"
#include "zipget/zipget_records.h"
#include "common/contract/publish_records.h"

extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);

namespace fs = std::filesystem;
namespace pub = qelhost::publish;

namespace {

// Null means that Apache did not start, so each benchmark tests this before it asks for a URL or
// the log.
peers::Apache* server() { return benchApache(); }

// The fallback applies only when the variable is unset. atoll turns text without leading digits
// into 0, so a variable set to nothing gives 0.
int64_t envOr(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoll(v) : fallback;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns -1 when the command does not exit with 0, which callers tell apart by testing for a
// negative time. The time includes starting the shell and the tool.
double timed(const std::string& cmd) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return seconds(start);
}

// A benchmark's working directory, emptied on entry and removed on exit. The benchmarks declare it
// before their runtime and Davget, so it is destroyed after them and their files outlive them.
struct Scratch {
    fs::path dir;
    explicit Scratch(const std::string& name)
        : dir(fs::temp_directory_path() / ("qel_bench_davget_" + name + "_" + std::to_string(getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A nonzero mode also names the archive whole.qpk. BM_DavArchiveResource appends that same name to
// the collection URL to find the resource, so the two must change together.
bool publish(qelhost::HostRuntime& runtime, const pub::PackageSpec& pkg, const std::string& url, uint32_t mode = 0) {
    pub::PublishSpec spec;
    spec.to = "WEBDAV";
    spec.options = {{"COLLECTION_URL", url}};
    spec.mode = mode;
    if (mode) spec.archiveName = "whole.qpk";
    pub::PublishOutcome out;
    return pub::publishPackage(runtime, pkg, spec, &out) == 0;
}

pub::PackageSpec smallFiles(const fs::path& dir, int64_t count) {
    fs::create_directories(dir);
    pub::PackageSpec pkg;
    for (int64_t i = 0; i < count; ++i) {
        fs::path p = dir / ("f" + std::to_string(i) + ".bin");
        // Sizes run from 512 to 1023 bytes and the fill letter cycles through the alphabet, so
        // neighbouring files differ. File 600 has 512 + 88 = 600 bytes of 'c', since 600 % 26 is
        // 2.
        std::ofstream(p, std::ios::binary) << std::string(512 + i % 512, static_cast<char>('a' + i % 26));
        pub::EntrySpec e;
        e.kind = ENTRY_BINARY_FILE;
        e.path = p.string();
        pkg.entries.push_back(e);
    }
    return pkg;
}

// The access log's lines from `from` on: method and path.
std::vector<std::pair<std::string, std::string>> logSince(size_t from) {
    // The log is read from its start on each call; lines before the index are read and dropped.
    std::ifstream in(server()->accessLog());
    std::vector<std::pair<std::string, std::string>> out;
    std::string line;
    for (size_t n = 0; std::getline(in, line); ++n) {
        if (n < from) continue;
        std::istringstream words(line);
        // The first two words of a log line are read only to reach the method and the path, so
        // this depends on the log format the test server is configured with.
        std::string port, keep, method, path;
        words >> port >> keep >> method >> path;
        out.emplace_back(method, path);
    }
    return out;
}
// The count before a retrieval is also the index of the first line that the retrieval adds, which
// is what logSince takes.
size_t logLines() { return logSince(0).size(); }

// davget in the calling process.
struct Davget {
    // Zeroed, so that instance is null until instantiation fills it and the destructor can tell
    // whether there is anything to terminate.
    RetrieveOps ops{};
    explicit Davget(qelhost::HostRuntime& runtime) {
        // Runs before the instantiation, which takes its allocator from the same control block.
        // The runtime must outlive this object.
        hmx_main(runtime.control(), nullptr);
        davgetInstantiate(runtime.control()->hostAllocator, &ops, nullptr, nullptr);
    }
    ~Davget() {
        if (ops.instance) ops.terminate(ops.instance);
    }
    // Opens the location, then the package in it, and returns null if either step gives a nonzero
    // status. The caller closes the package it gets.
    PackageHandle* open(const std::string& url) {
        void* loc = nullptr;
        if (ops.openLocation(ops.instance, &loc, url.data(), static_cast<int32_t>(url.size()))) return nullptr;
        PackageHandle* pkg = nullptr;
        return ops.openPackage(ops.instance, loc, nullptr, &pkg) == 0 ? pkg : nullptr;
    }
    // Walks the linked list of entries and writes each one under its own name into the directory,
    // stopping at the first that fails.
    bool fetchAll(PackageHandle* pkg, const fs::path& into) {
        fs::create_directories(into);
        for (PackageEntry* e = pkg->entries; e; e = e->next) {
            // The name is built from its stored length and does not rely on a terminating null.
            std::string target = (into / std::string(e->name, static_cast<size_t>(e->nameLength))).string();
            if (ops.retrieveFile(ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath))
                return false;
        }
        return true;
    }
};

// Times davget's open and fetch, then turns the requests it left in the access log into a curl
// config and times curl on those. The log is thus the link between the two measurements.
void BM_DavOpenAndFetch1000(benchmark::State& state) {
    if (!server()) return state.SkipWithError("apache did not start");
    Scratch s("many");
    qelhost::HostRuntime runtime;
    std::string url = server()->url("/dav/getmany");
    if (!publish(runtime, smallFiles(s.dir / "src", 1000), url)) return state.SkipWithError("publish failed");
    Davget dav(runtime);
    double ours = 0, curl = 0;
    std::map<std::string, int> methods;
    bool same = false;
    for (auto _ : state) {
        // Marks the end of the log after publishing, so the publish requests are not replayed.
        size_t from = logLines();
        auto start = std::chrono::steady_clock::now();
        PackageHandle* pkg = dav.open(url);
        if (!pkg || !dav.fetchAll(pkg, s.dir / "ours")) return state.SkipWithError("retrieve failed");
        // The clock stops before the package is closed and the log is parsed, so neither counts
        // against davget.
        ours = seconds(start);
        dav.ops.closePackage(dav.ops.instance, pkg, nullptr, nullptr);
        // Must be read before curl runs, or curl's own requests would be counted too.
        auto requests = logSince(from);
        methods.clear();
        std::ofstream config(s.dir / "curl.cfg");
        fs::create_directories(s.dir / "curl");
        int n = 0;
        for (const auto& [method, path] : requests) {
            ++methods[method];
            // "next" starts a new request with fresh per-request options; without it the PROPFIND
            // method and its header would carry over to the requests that follow. It stands
            // between requests, so the first has none.
            config << (n ? "next\n" : "") << "url = \"" << server()->url(path) << "\"\n";
            // Depth 1 asks for the collection and its direct members. Requests with other logged
            // methods get no method line and go out as curl's default, GET.
            if (method == "PROPFIND") config << "request = PROPFIND\nheader = \"Depth: 1\"\n";
            // Numbered outputs keep one response from overwriting another: r0, r1 and so on.
            config << "output = \"" << (s.dir / "curl" / ("r" + std::to_string(n))).string() << "\"\n";
            ++n;
        }
        // Closing flushes the config to disk before curl reads it.
        config.close();
        curl = timed("curl -s -f -K " + (s.dir / "curl.cfg").string());
        if (curl < 0) return state.SkipWithError("curl failed");
        // The recursive diff exits with 0 only if both trees hold the same names and bytes, so a
        // missing or extra file also clears the flag.
        same = std::system(("diff -r -q " + (s.dir / "src").string() + " " + (s.dir / "ours").string() + " >/dev/null")
                               .c_str()) == 0;
    }
    state.counters["identical"] = same ? 1 : 0;
    for (const auto& [method, count] : methods) state.counters[method] = count;
    state.counters["ours_s"] = ours;
    state.counters["curl_s"] = curl;
    state.counters["ratio"] = curl > 0 ? ours / curl : 0;
}
BENCHMARK(BM_DavOpenAndFetch1000)->Iterations(1)->Unit(benchmark::kSecond);

// One retrieval in a child process: its time and peak RSS.
struct ChildRun {
    // Stays at -1 unless the child succeeds; the caller takes a negative time as failure.
    double seconds = -1;
    long peakKiB = 0;
};
// Forks, runs the body in the child and turns its bool into the exit code. The time spans the fork
// up to the child's end, and the peak is that of this child alone.
template <class Body>
ChildRun inChild(Body body) {
    ChildRun r;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    // The child ends here, so it never returns into the benchmark loop or runs the destructors of
    // the parent's objects, such as the one that deletes the scratch directory.
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = -1;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (status == 0) r.seconds = seconds(start);
    r.peakKiB = usage.ru_maxrss;
    return r;
}

// Publishes one data set twice, to WebDAV and to an archive file, then loads each copy in its own
// child through the same code path.
void BM_DavDataSetImage(benchmark::State& state) {
    if (!server()) return state.SkipWithError("apache did not start");
    int64_t rows = envOr("QEL_BENCH_ROWS", 1000000);
    Scratch s("ds");
    fs::create_directories(s.dir / "out");
    std::string url = server()->url("/dav/getds");
    {
        qelhost::HostRuntime runtime;
        bench::makeBenchDataSet(s.dir, rows);
        pub::PackageSpec pkg;
        pub::EntrySpec e;
        e.kind = ENTRY_DATASET;
        e.libref = "BENCH";
        e.member = "big";
        pkg.entries.push_back(e);
        // The same package specification serves both publishes, so the two retrievers read the
        // same data.
        if (!publish(runtime, pkg, url)) return state.SkipWithError("publish failed");
        pub::PublishSpec archive;
        archive.options = {{"ARCHIVE_PATH", (s.dir / "out").string()}, {"ARCHIVE_NAME", "ds"}};
        pub::PublishOutcome out;
        if (pub::publishPackage(runtime, pkg, archive, &out) != 0) return state.SkipWithError("archive failed");
    }
    // True loads through davget, false through zipget. Only the library directory, the
    // instantiation and the location differ, so the ratio compares the retrievers and not the
    // surrounding steps.
    auto load = [&](bool fromDav) {
        return inChild([&] {
            qelhost::HostRuntime runtime;
            hmx_main(runtime.control(), nullptr);
            // Separate directories keep the second load from meeting the data set written by the
            // first.
            qelhost::data::assignLibrary("BACK", (s.dir / (fromDav ? "dav" : "zip")).string());
            RetrieveOps ops{};
            // Both instantiations fill the same RetrieveOps table, so the calls below need no
            // further distinction.
            StatusCode st = fromDav ? davgetInstantiate(runtime.control()->hostAllocator, &ops, nullptr, nullptr)
                                    : zipgetInstantiate(runtime.control()->hostAllocator, &ops, nullptr, nullptr);
            if (st) return false;
            std::string where = fromDav ? url : (s.dir / "out" / "ds.qpk").string();
            void* loc = nullptr;
            PackageHandle* p = nullptr;
            if (ops.openLocation(ops.instance, &loc, where.data(), static_cast<int32_t>(where.size()))) return false;
            if (statusFailed(ops.openPackage(ops.instance, loc, nullptr, &p)) || !p || !p->entries) return false;
            st = ops.retrieveDataSet(ops.instance, p->entries, "BACK    ", 3, "BIG");
            ops.closePackage(ops.instance, p, nullptr, nullptr);
            ops.terminate(ops.instance);
            return st == 0;
        });
    };
    ChildRun dav, zip;
    for (auto _ : state) {
        dav = load(true);
        // Runs after the first child has ended, so the two loads do not compete for the machine.
        zip = load(false);
        if (dav.seconds < 0 || zip.seconds < 0) return state.SkipWithError("retrieval failed");
    }
    state.counters["observations"] = static_cast<double>(rows);
    state.counters["davget_s"] = dav.seconds;
    state.counters["zipget_s"] = zip.seconds;
    // Above 1 means davget was slower: 6 s against 4 s gives 1.5.
    state.counters["ratio"] = zip.seconds > 0 ? dav.seconds / zip.seconds : 0;
    state.counters["davget_peak_MiB"] = dav.peakKiB / 1024.0;
    state.counters["zipget_peak_MiB"] = zip.peakKiB / 1024.0;
}
BENCHMARK(BM_DavDataSetImage)->Iterations(1)->Unit(benchmark::kSecond);

// Splits the retrieval in two: the open, which is set against curl's download of the same
// resource, and the extraction, which has no curl counterpart and stays out of the ratio.
void BM_DavArchiveResource(benchmark::State& state) {
    if (!server()) return state.SkipWithError("apache did not start");
    Scratch s("archive");
    int64_t mib = envOr("QEL_BENCH_FILE_MIB", 256);
    fs::path input = bench::makeInput(s.dir, mib);
    qelhost::HostRuntime runtime;
    std::string url = server()->url("/dav/getarchive");
    pub::PackageSpec pkg;
    pub::EntrySpec e;
    e.kind = ENTRY_BINARY_FILE;
    e.path = input.string();
    pkg.entries.push_back(e);
    // Creates the collection that the archive goes into. The result is not checked; a publish that
    // fails is what stops the run.
    std::system(("curl -s -o /dev/null -X MKCOL " + url).c_str());
    // Mode 1 makes the publish helper set the archive name that the resource URL below ends in.
    if (!publish(runtime, pkg, url, 1)) return state.SkipWithError("publish failed");
    std::string resource = url + "/whole.qpk";
    Davget dav(runtime);
    double ours = 0, fetch = 0, curl = 0, archiveMiB = 0;
    bool same = false;
    for (auto _ : state) {
        // The open downloads the archive resource into a temporary package file.
        auto start = std::chrono::steady_clock::now();
        PackageHandle* p = dav.open(resource);
        if (!p) return state.SkipWithError("open failed");
        ours = seconds(start);
        start = std::chrono::steady_clock::now();
        if (!dav.fetchAll(p, s.dir / "ours")) return state.SkipWithError("retrieve failed");
        fetch = seconds(start);
        dav.ops.closePackage(dav.ops.instance, p, nullptr, nullptr);
        // The extracted file is looked up under the input's file name, because fetchAll names its
        // targets after the entries.
        same = std::system(("cmp -s " + input.string() + " " + (s.dir / "ours" / input.filename()).string()).c_str()) == 0;
        curl = timed("curl -s -f -o " + (s.dir / "curl.qpk").string() + " " + resource);
        if (curl < 0) return state.SkipWithError("curl failed");
        // Measured on curl's copy of the resource: 268435456 bytes give 256 MiB.
        archiveMiB = static_cast<double>(fs::file_size(s.dir / "curl.qpk")) / 1048576.0;
    }
    state.counters["archive_MiB"] = archiveMiB;
    state.counters["identical"] = same ? 1 : 0;
    state.counters["open_s"] = ours;
    state.counters["curl_s"] = curl;
    state.counters["ratio"] = curl > 0 ? ours / curl : 0;
    state.counters["extract_s"] = fetch;
}
BENCHMARK(BM_DavArchiveResource)->Iterations(1)->Unit(benchmark::kSecond);

// Opens a package of 1,000 entries and a wider one without fetching files, and compares the time
// per entry. The first serves as the baseline for how the open scales.
void BM_DavOpenWide(benchmark::State& state) {
    if (!server()) return state.SkipWithError("apache did not start");
    Scratch s("wide");
    int64_t wide = envOr("QEL_BENCH_DAV_WIDE", 10000);
    qelhost::HostRuntime runtime;
    std::string narrowUrl = server()->url("/dav/narrow"), wideUrl = server()->url("/dav/wide");
    if (!publish(runtime, smallFiles(s.dir / "n", 1000), narrowUrl) ||
        !publish(runtime, smallFiles(s.dir / "w", wide), wideUrl))
        return state.SkipWithError("publish failed");
    Davget dav(runtime);
    double narrow = 0, broad = 0;
    for (auto _ : state) {
        // The pairs hold pointers, so the time taken in the loop body lands in narrow or broad
        // directly.
        for (auto [url, took] : {std::pair{&narrowUrl, &narrow}, std::pair{&wideUrl, &broad}}) {
            auto start = std::chrono::steady_clock::now();
            PackageHandle* p = dav.open(*url);
            if (!p) return state.SkipWithError("open failed");
            *took = seconds(start);
            // Closed before the next open, so the two packages are never open together.
            dav.ops.closePackage(dav.ops.instance, p, nullptr, nullptr);
        }
    }
    state.counters["open_1000_s"] = narrow;
    state.counters["open_wide_s"] = broad;
    // Microseconds per entry: 0.05 s for 1,000 entries gives 50.
    state.counters["us_per_entry_1000"] = narrow / 1000 * 1e6;
    state.counters["us_per_entry_wide"] = broad / static_cast<double>(wide) * 1e6;
    // A value near 1 means linear growth. If 1,000 entries take 0.05 s and 10,000 take 0.6 s, that
    // is 60 against 50 microseconds each, a ratio of 1.2.
    state.counters["per_entry_ratio"] = narrow > 0 ? (broad / static_cast<double>(wide)) / (narrow / 1000) : 0;
}
BENCHMARK(BM_DavOpenWide)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
