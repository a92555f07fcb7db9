// Reading from the SharePoint test peer.
// Opening a package of many entries: the requests (one query, one listing per page) and the
// time. QEL_BENCH_SITE_FILES overrides the count (1000).
// Decoding a large item's Stream as the XML parser hands it over (64 KiB pieces) against
// coreutils base64 -d of the same text, and the peak RSS before and after. QEL_BENCH_SITE_MIB
// overrides the size (default 200).
#ifndef QEL_SOURCE_DIR
#define QEL_SOURCE_DIR "."
#endif
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include "bench/bench_input.h"
#include "common/module_frame.h"
#include "host/core/host.h"
#include "host/publish/publish_routine.h"
#include "siteget/base64_stream.h"
#include "siteget/siteget_ops.h"
#include "tests/peers/sharepoint_peer.h"
#include "zipput/publish_records.h"

extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);

namespace fs = std::filesystem;
namespace pub = qelhost::publish;

namespace {

int64_t envOr(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoll(v) : fallback;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int64_t countCalls(const peers::SharePointPeer& peer, const char* method) {
    return std::atoll(peer.query(std::string("print(sum(1 for e in d['log'] if e['method'] == '") + method + "'))").c_str());
}

StatusCode setOption(RetrieveOps& ops, void** options, const std::string& name, const std::string& value) {
    return ops.setOption(ops.instance, options, name.data(), static_cast<int32_t>(name.size()), value.data(),
                         static_cast<int32_t>(value.size()));
}

void BM_OpenManyEntries(benchmark::State& state) {
    peers::SharePointPeer peer;
    peer.listUrl = "Documents";
    if (!peer.start()) {
        state.SkipWithError("the SharePoint peer did not start");
        return;
    }
    int64_t files = envOr("QEL_BENCH_SITE_FILES", 1000);
    qelhost::HostRuntime runtime;
    hmx_main(runtime.control(), nullptr);
    pub::PackageSpec pkg;
    for (int64_t i = 0; i < files; ++i) {
        fs::path p = fs::path(peer.dir) / ("f" + std::to_string(i) + ".bin");
        std::ofstream(p, std::ios::binary) << "small file " << i;
        pub::EntrySpec e;
        e.kind = ENTRY_BINARY_FILE;
        e.path = p.string();
        pkg.entries.push_back(e);
    }
    pub::PublishSpec spec;
    spec.to = "SHAREPOINT";
    spec.options = {{"SITE_URL", peer.siteUrl()}, {"LIST_NAME", "Documents"}, {"COLLECTION_FOLDER", "many"},
                    {"HTTP_USER", peer.user}, {"HTTP_PASSWORD", peer.password}, {"INITIALIZE_SITE", ""}};
    if (pub::publishPackage(runtime, pkg, spec, nullptr) != 0) {
        state.SkipWithError("publish failed");
        return;
    }
    RetrieveOps ops{};
    if (sitegetInstantiate(runtime.control()->hostAllocator, &ops, nullptr, nullptr) != 0) {
        state.SkipWithError("instantiate failed");
        return;
    }
    double took = 0;
    int64_t entries = 0, listings = 0;
    for (auto _ : state) {
        void* options = nullptr;
        setOption(ops, &options, "LIST_NAME", "Documents");
        setOption(ops, &options, "COLLECTION_FOLDER", "many");
        setOption(ops, &options, "HTTP_USER", peer.user);
        setOption(ops, &options, "HTTP_PASSWORD", peer.password);
        void* location = nullptr;
        std::string url = peer.siteUrl();
        ops.openLocation(ops.instance, &location, url.data(), static_cast<int32_t>(url.size()));
        peer.reset();
        auto start = std::chrono::steady_clock::now();
        PackageHandle* handle = nullptr;
        if (ops.openPackage(ops.instance, location, options, &handle) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        took = seconds(start);
        entries = handle->entryCount;
        listings = countCalls(peer, "GetListItems");
        ops.closePackage(ops.instance, handle, nullptr, nullptr);
    }
    ops.terminate(ops.instance);
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["requests"] = static_cast<double>(listings);
    state.counters["expected_requests"] = 1.0 + static_cast<double>((files + peer.rowLimit - 1) / peer.rowLimit);
    state.counters["seconds"] = took;
}

long peakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_DecodeLargeStream(benchmark::State& state) {
    int64_t mib = envOr("QEL_BENCH_SITE_MIB", 200);
    fs::path dir = peers::tempDir("qel-siteget-bench");
    fs::path input = bench::makeInput(dir, mib);
    int rc = std::system(("base64 -w0 " + input.string() + " > " + (dir / "input.b64").string()).c_str());
    if (rc != 0) {
        state.SkipWithError("base64 failed");
        return;
    }
    double ours = 0, coreutils = 0;
    long rssBefore = 0, rssAfter = 0;
    for (auto _ : state) {
        std::ifstream in(dir / "input.b64", std::ios::binary);
        std::string piece(64 * 1024, '\0'), out;
        Base64Stream stream;
        int64_t decoded = 0;
        rssBefore = peakRssKiB();
        auto start = std::chrono::steady_clock::now();
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
            out.clear();
            stream.feed(std::string_view(piece.data(), static_cast<size_t>(in.gcount())), out);
            decoded += static_cast<int64_t>(out.size());
        }
        ours = seconds(start);
        rssAfter = peakRssKiB();
        benchmark::DoNotOptimize(decoded);
        start = std::chrono::steady_clock::now();
        rc = std::system(("base64 -d " + (dir / "input.b64").string() + " > /dev/null").c_str());
        coreutils = seconds(start);
    }
    state.counters["ours_s"] = ours;
    state.counters["base64_s"] = coreutils;
    state.counters["ratio"] = coreutils > 0 ? ours / coreutils : 0;
    state.counters["rss_growth_kib"] = static_cast<double>(rssAfter - rssBefore);
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_OpenManyEntries)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLargeStream)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
