// Bodies that the WebDAV retrieval transport streams to a reader, from the test Apache with
// mod_dav (started here), against `curl -o` of the same resource in the same run (whole
// processes, alternating runs, medians; bench/process_bench.h):
// (a) an HTML viewer of QEL_BENCH_STREAM_MIB (default 1024) MiB, read through the viewer
//     reader by `qelhost retrieve`;
// (b) a data set stored as CSV text of QEL_BENCH_STREAM_CSV_MIB (default 256) MiB, loaded by
//     the CSV loader (which reads the text twice) into a data set.
// qelhost's peak RSS must stay flat (below 64 MiB) whatever the body's size: no body is held
// whole.
#include <cstdio>
#include <fstream>
#include "bench/bench_dataset.h"
#include "bench/process_bench.h"
#include "host/core/host.h"
#include "bench/bench_apache.h"
#include "tests/peers/peer_servers.h"

namespace {

namespace fs = std::filesystem;

peers::Apache* server() { return benchApache(); }

int64_t mibFrom(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return (v && std::atoll(v) > 0 ? std::atoll(v) : fallback) << 20;
}

// Replaces the stored body of a published resource (its properties stay): `head`, then `line`
// repeated to `bytes` in all.
bool growResource(const fs::path& path, const std::string& head, const std::string& line, int64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    for (int64_t written = static_cast<int64_t>(head.size()); written < bytes;
         written += static_cast<int64_t>(block.size()))
        out << block;
    return static_cast<bool>(out);
}

bool published(const std::vector<std::string>& argv) { return bench::runCommand(argv).status == 0; }

bench::Side curlOf(const std::string& url, const fs::path& out) {
    return {{"curl", "-s", "-f", "-o", out.string(), url}, {}, out, bench::clearing(out)};
}

bench::Side retrieveOf(const std::string& location, const fs::path& into) {
    return {{bench::qelhostPath(), "retrieve", "--from", "FROM_WEBDAV", "--location", location, "--into", into.string()},
            {},
            into,
            bench::clearing(into)};
}

void BM_DavViewerStream(benchmark::State& state) {
    peers::Apache* a = server();
    if (!a) return state.SkipWithError("apache did not start");
    bench::Scratch s("dav_viewer_stream");
    fs::path viewer = s.dir / "big.html";
    std::ofstream(viewer) << "<p>viewer</p>\n";
    if (!published({bench::qelhostPath(), "publish", "--to", "WEBDAV", "--location", a->url("/dav/viewer-stream"),
                    "--viewer", viewer.string()}))
        return state.SkipWithError("publish failed");
    int64_t bytes = mibFrom("QEL_BENCH_STREAM_MIB", 1024);
    if (!growResource(fs::path(a->davDir) / "viewer-stream" / "big.html", "", "<p>a line of the viewer</p>\n", bytes))
        return state.SkipWithError("no room for the body");
    for (auto _ : state)
        if (!bench::compare(state, "curl", retrieveOf(a->url("/dav/viewer-stream"), s.dir / "out"),
                            curlOf(a->url("/dav/viewer-stream/big.html"), s.dir / "curl.html")))
            return;
    state.counters["body_MiB"] = static_cast<double>(bytes >> 20);
}
BENCHMARK(BM_DavViewerStream)->Iterations(1)->Unit(benchmark::kSecond);

void BM_DavCsvStream(benchmark::State& state) {
    peers::Apache* a = server();
    if (!a) return state.SkipWithError("apache did not start");
    bench::Scratch s("dav_csv_stream");
    qelhost::HostRuntime runtime;
    bench::makeBenchDataSet(s.dir, 2);
    if (!published({bench::qelhostPath(), "publish", "--to", "WEBDAV", "--location", a->url("/dav/csv-stream"),
                    "--library", "BENCH=" + (s.dir / "lib").string(), "--dataset-csv", "BENCH.BIG"}))
        return state.SkipWithError("publish failed");
    // The stored text: its names row, then its last row over and over.
    fs::path stored;
    for (auto& f : fs::directory_iterator(fs::path(a->davDir) / "csv-stream"))
        if (f.path().extension() == ".csv") stored = f.path();
    std::ifstream in(stored, std::ios::binary);
    std::string names, row, line;
    std::getline(in, names);
    while (std::getline(in, line))
        if (!line.empty()) row = line;
    in.close();
    int64_t bytes = mibFrom("QEL_BENCH_STREAM_CSV_MIB", 256);
    if (stored.empty() || row.empty() || !growResource(stored, names + "\n", row + "\n", bytes))
        return state.SkipWithError("no stored CSV text");
    for (auto _ : state)
        if (!bench::compare(state, "curl", retrieveOf(a->url("/dav/csv-stream"), s.dir / "out"),
                            curlOf(a->url("/dav/csv-stream/" + stored.filename().string()), s.dir / "curl.csv")))
            return;
    state.counters["body_MiB"] = static_cast<double>(bytes >> 20);
}
BENCHMARK(BM_DavCsvStream)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
