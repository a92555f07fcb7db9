// Publishing to WebDAV (the test Apache with mod_dav, started here) against outside tools in the
// same run: (a) 1,000 small files against one curl process doing the same PUT and PROPPATCH
// pairs on one connection; (b) one large file against `curl -T`; (c) a data set against zipput
// archiving it. Reports the times, their ratio and peak RSS. QEL_BENCH_FILE_MIB sets (b)'s size
// (default 256), QEL_BENCH_ROWS (c)'s rows (default 1,000,000).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include "bench/bench_dataset.h"
#include "bench/bench_input.h"
#include "host/core/host.h"
#include "host/publish/publish_routine.h"
#include "bench/bench_apache.h"
#include "tests/peers/peer_servers.h"
#include "common/contract/publish_records.h"

namespace fs = std::filesystem;
using qelhost::publish::EntrySpec;
using qelhost::publish::PackageSpec;
using qelhost::publish::PublishOutcome;
using qelhost::publish::PublishSpec;

namespace {

peers::Apache* server() { return benchApache(); }

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wall time of a shell command, the start of the shell included. A nonzero exit gives -1, which
// the callers' `curl > 0` test turns into a ratio of 0 while curl_s shows the -1.
double timed(const std::string& cmd) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return seconds(start);
}

// Runs inside this process, unlike the curl side. The time and the message are set on failure too,
// so callers can put the message in their error.
bool publish(qelhost::HostRuntime& runtime, const PackageSpec& pkg, const PublishSpec& spec, double* took,
             std::string* message) {
    auto start = std::chrono::steady_clock::now();
    PublishOutcome outcome;
    StatusCode st = qelhost::publish::publishPackage(runtime, pkg, spec, &outcome);
    *took = seconds(start);
    *message = outcome.message;
    return st == 0;
}

PublishSpec davSpec(const std::string& url) {
    PublishSpec spec;
    spec.to = "WEBDAV";
    spec.options = {{"COLLECTION_URL", url}};
    return spec;
}

void BM_DavManySmallFiles(benchmark::State& state) {
    if (!server()) return state.SkipWithError("apache did not start");
    fs::path dir = fs::temp_directory_path() / ("qel_bench_dav_many_" + std::to_string(getpid()));
    fs::create_directories(dir / "src");
    PackageSpec pkg;
    std::ofstream config(dir / "curl.cfg");
    std::ofstream(dir / "props.xml")
        << "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:q=\"urn:q\"><D:set><D:prop>"
           "<q:version>0</q:version></D:prop></D:set><D:set><D:prop><q:type>binfile</q:type></D:prop></D:set>"
           "</D:propertyupdate>";
    // Ends with a slash because file names are appended directly. The collection differs from the
    // /dav/many that publish writes to, so neither side overwrites the other's files.
    std::string base = server()->url("/dav/curlmany/");
    for (int i = 0; i < 1000; ++i) {
        std::string name = "f" + std::to_string(i) + ".bin";
        // Sizes rise by one byte a file, from 512 to 1,511, about 1 MB in all; file 27 is 539
        // bytes of 'b'.
        std::ofstream(dir / "src" / name) << std::string(512 + i, static_cast<char>('a' + i % 26));
        EntrySpec e;
        e.kind = ENTRY_BINARY_FILE;
        e.path = (dir / "src" / name).string();
        pkg.entries.push_back(e);
        // Each file becomes two transfers, the upload and then the PROPPATCH, 2,000 in all. `next`
        // makes curl start a fresh set of options, so the PROPPATCH method, header and body don't
        // carry over to the following upload; that is also why the url and output are given again
        // each time.
        config << (i ? "next\n" : "") << "url = \"" << base << name << "\"\nupload-file = \"" << (dir / "src" / name).string()
               << "\"\noutput = /dev/null\nnext\nurl = \"" << base << name
               << "\"\nrequest = PROPPATCH\nheader = \"Content-Type: text/xml\"\ndata-binary = \"@" << (dir / "props.xml").string()
               << "\"\noutput = /dev/null\n";
    }
    // curl reads this file by name, so text still in the stream's buffer would be missing from its
    // list of transfers.
    config.close();
    // Built ahead of the loop, so the host's construction is not part of publish_s; curl_s does
    // include the start of its process.
    qelhost::HostRuntime runtime;
    double ours = 0, curl = 0;
    std::string message;
    for (auto _ : state) {
        if (!publish(runtime, pkg, davSpec(server()->url("/dav/many")), &ours, &message))
            return state.SkipWithError(("publish failed: " + message).c_str());
        // WebDAV refuses a PUT into a collection that does not exist, so this comes before the
        // uploads. It stays outside curl's time, and its result is ignored.
        std::system(("curl -s -o /dev/null -X MKCOL " + base).c_str());
        curl = timed("curl -s -K " + (dir / "curl.cfg").string());
    }
    state.counters["publish_s"] = ours;
    state.counters["curl_s"] = curl;
    // Below 1 means publish was faster: 1.5 s against 2.0 s gives 0.75.
    state.counters["ratio"] = curl > 0 ? ours / curl : 0;
    fs::remove_all(dir);
}
// The loop overwrites both times on each pass, so the counters describe its last one. The
// benchmark's own time spans publish, MKCOL and curl together; the counters separate them.
BENCHMARK(BM_DavManySmallFiles)->Iterations(1)->Unit(benchmark::kSecond);

void BM_DavLargeFile(benchmark::State& state) {
    if (!server()) return state.SkipWithError("apache did not start");
    fs::path dir = fs::temp_directory_path() / ("qel_bench_dav_file_" + std::to_string(getpid()));
    fs::create_directories(dir);
    int64_t mib = bench::fileMiB();
    fs::path input = bench::makeInput(dir, mib);
    qelhost::HostRuntime runtime;
    double ours = 0, curl = 0;
    std::string message;
    for (auto _ : state) {
        PackageSpec pkg;
        EntrySpec e;
        e.kind = ENTRY_BINARY_FILE;
        e.path = input.string();
        pkg.entries.push_back(e);
        if (!publish(runtime, pkg, davSpec(server()->url("/dav/large")), &ours, &message))
            return state.SkipWithError(("publish failed: " + message).c_str());
        curl = timed("curl -s -o /dev/null -T " + input.string() + " " + server()->url("/dav/curl-large.bin"));
    }
    // The peak is a high-water mark of this whole process, so it includes benchmarks that ran
    // earlier in it and leaves out curl, which is a child. ru_maxrss is in KiB on Linux, hence the
    // division by 1024.
    struct rusage self {};
    getrusage(RUSAGE_SELF, &self);
    state.counters["file_MiB"] = static_cast<double>(mib);
    state.counters["publish_s"] = ours;
    state.counters["curl_s"] = curl;
    state.counters["ratio"] = curl > 0 ? ours / curl : 0;
    // Reads the stored size from the server's folder on disk, where /dav/large appears as /large
    // and the file keeps its input name; 1.0 means the server holds as many bytes as were sent.
    state.counters["stored_vs_payload"] =
        static_cast<double>(fs::file_size(server()->davDir + "/large/" + input.filename().string())) / fs::file_size(input);
    state.counters["peak_rss_MiB"] = self.ru_maxrss / 1024.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_DavLargeFile)->Iterations(1)->Unit(benchmark::kSecond);

void BM_DavDataSet(benchmark::State& state) {
    if (!server()) return state.SkipWithError("apache did not start");
    const char* env = std::getenv("QEL_BENCH_ROWS");
    int64_t rows = env ? std::atoll(env) : 1000000;
    fs::path dir = fs::temp_directory_path() / ("qel_bench_dav_ds_" + std::to_string(getpid()));
    fs::create_directories(dir / "out");
    qelhost::HostRuntime runtime;
    // The entry below finds its data through the libref BENCH, which nothing else in this
    // benchmark sets up, so this has to precede the first publish. It is not timed.
    bench::makeBenchDataSet(dir, rows);
    double ours = 0, zipput = 0;
    std::string message;
    for (auto _ : state) {
        PackageSpec pkg;
        EntrySpec e;
        e.kind = ENTRY_DATASET;
        e.libref = "BENCH";
        e.member = "big";
        pkg.entries.push_back(e);
        if (!publish(runtime, pkg, davSpec(server()->url("/dav/ds")), &ours, &message))
            return state.SkipWithError(("publish failed: " + message).c_str());
        PublishSpec archive;
        archive.options = {{"ARCHIVE_PATH", (dir / "out").string()}, {"ARCHIVE_NAME", "ds"}};
        // The same package goes through the same timed function with archive options, so both
        // sides read the same data set in this process and the ratio compares the two
        // destinations.
        if (!publish(runtime, pkg, archive, &zipput, &message))
            return state.SkipWithError(("archive failed: " + message).c_str());
    }
    struct rusage self {};
    // Taken after both publishes, so the peak covers the archive run as well as the WebDAV one.
    getrusage(RUSAGE_SELF, &self);
    state.counters["observations"] = static_cast<double>(rows);
    state.counters["publish_s"] = ours;
    state.counters["zipput_s"] = zipput;
    state.counters["ratio"] = zipput > 0 ? ours / zipput : 0;
    state.counters["peak_rss_MiB"] = self.ru_maxrss / 1024.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_DavDataSet)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
