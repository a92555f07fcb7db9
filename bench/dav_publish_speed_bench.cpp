// Publishing to WebDAV with `qelhost publish --to WEBDAV`, and retrieving with `qelhost
// retrieve --from FROM_WEBDAV`, against curl sending the same requests, on both test peers
// (Apache mod_dav, lighttpd mod_webdav) started here: (a) publishing 2,000 files of 1 KiB
// against one curl process on one connection doing PUT + PROPPATCH per file (`curl -K` with
// `next`); (b) one large file against `curl -T`; (c) retrieving a package of 2,000 files of
// 1 KiB against one curl process on one connection listing the collection (PROPFIND, depth 1)
// and GETting every file. Whole processes, alternating runs, medians (bench/process_bench.h).
// QEL_BENCH_FILE_MIB sets (b)'s size (default 64; the target is 200).
#include <fstream>
#include <memory>
#include <random>
#include "bench/bench_input.h"
#include "bench/process_bench.h"
#include "tests/peers/lighttpd_server.h"

namespace {

namespace fs = std::filesystem;

// One peer: its base URL and the folder it serves /dav/ from.
struct Peer {
    std::string url;
    fs::path davDir;
};

Peer peer(int which) {
    static std::unique_ptr<peers::Apache> apache;
    static std::unique_ptr<peers::Lighttpd> lighttpd;
    if (which == 0) {
        if (!apache) {
            apache = std::make_unique<peers::Apache>();
            if (!apache->start()) return {};
        }
        return {apache->url("/dav/"), apache->davDir};
    }
    if (!lighttpd) {
        lighttpd = std::make_unique<peers::Lighttpd>();
        if (!lighttpd->start()) return {};
    }
    return {lighttpd->url("/dav/"), lighttpd->davDir};
}

const char* peerName(int which) { return which == 0 ? "apache" : "lighttpd"; }

// The PROPPATCH body curl sends per file: the one the publish sends, a set per property (lighttpd
// stores only the first property of a prop element: one prop of four would store a quarter of it).
constexpr const char* kProps =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dav:propertyupdate xmlns:dav=\"DAV:\" "
    "xmlns:qel=\"http://qel.example.org/ns/package/1\">"
    "<dav:set><dav:prop><qel:version>0</qel:version></dav:prop></dav:set>"
    "<dav:set><dav:prop><qel:position>1</qel:position></dav:prop></dav:set>"
    "<dav:set><dav:prop><qel:type>binfile</qel:type></dav:prop></dav:set>"
    "<dav:set><dav:prop><qel:maximumLength>8092</qel:maximumLength></dav:prop></dav:set></dav:propertyupdate>\n";

void BM_DavPublishSmallFiles(benchmark::State& state) {
    int which = static_cast<int>(state.range(0));
    Peer p = peer(which);
    if (p.url.empty()) return state.SkipWithError("peer did not start");
    state.SetLabel(peerName(which));
    bench::Scratch scratch(std::string("dav_small_") + peerName(which));
    const fs::path& dir = scratch.dir;
    fs::create_directories(dir / "in");
    std::ofstream(dir / "props.xml") << kProps;
    std::ofstream config(dir / "curl.cfg");
    std::vector<std::string> ours{bench::qelhostPath(), "publish", "--to", "WEBDAV", "--option",
                                  "COLLECTION_URL=" + p.url + "ours"};
    std::mt19937 rng(7);
    std::string block(1024, ' ');
    const int files = 2000;
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.bin", i);
        for (auto& c : block) c = static_cast<char>('a' + rng() % 26);
        std::ofstream(dir / "in" / name, std::ios::binary) << block;
        ours.push_back("--file");
        ours.push_back(name);
        std::string url = p.url + "theirs/" + name;
        config << (i ? "next\n" : "") << "url = \"" << url << "\"\nupload-file = \"" << (dir / "in" / name).string()
               << "\"\noutput = /dev/null\nnext\nurl = \"" << url
               << "\"\nrequest = PROPPATCH\nheader = \"Content-Type: text/xml; charset=UTF-8\"\ndata-binary = \"@"
               << (dir / "props.xml").string() << "\"\noutput = /dev/null\n";
    }
    config.close();
    std::string theirs = p.url + "theirs/";
    bench::Side qel{ours, dir / "in", p.davDir / "ours", bench::clearing(p.davDir / "ours")};
    bench::Side curl{{"curl", "-sf", "-K", (dir / "curl.cfg").string()}, {}, p.davDir / "theirs", [p, theirs] {
                         std::error_code ec;
                         fs::remove_all(p.davDir / "theirs", ec);
                         bench::runCommand({"curl", "-sf", "-o", "/dev/null", "-X", "MKCOL", theirs});
                     }};
    for (auto _ : state) bench::compare(state, "curl", qel, curl);
    state.counters["files"] = files;
}
BENCHMARK(BM_DavPublishSmallFiles)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_DavPublishLargeFile(benchmark::State& state) {
    int which = static_cast<int>(state.range(0));
    Peer p = peer(which);
    if (p.url.empty()) return state.SkipWithError("peer did not start");
    state.SetLabel(peerName(which));
    bench::Scratch scratch(std::string("dav_large_") + peerName(which));
    int64_t mib = bench::fileMiB();
    fs::path input = bench::makeInput(scratch.dir, mib);
    bench::Side qel{{bench::qelhostPath(), "publish", "--to", "WEBDAV", "--option", "COLLECTION_URL=" + p.url + "big",
                     "--file", input.string()},
                    {}, p.davDir / "big", bench::clearing(p.davDir / "big")};
    bench::Side curl{{"curl", "-sf", "-o", "/dev/null", "-T", input.string(), p.url + "curl-big.dat"},
                     {}, p.davDir / "curl-big.dat", bench::clearing(p.davDir / "curl-big.dat")};
    for (auto _ : state) bench::compare(state, "curl", qel, curl);
    state.counters["file_MiB"] = static_cast<double>(mib);
}
BENCHMARK(BM_DavPublishLargeFile)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_DavRetrieveSmallFiles(benchmark::State& state) {
    int which = static_cast<int>(state.range(0));
    Peer p = peer(which);
    if (p.url.empty()) return state.SkipWithError("peer did not start");
    state.SetLabel(peerName(which));
    bench::Scratch scratch(std::string("dav_small_get_") + peerName(which));
    const fs::path& dir = scratch.dir;
    fs::create_directories(dir / "in");
    std::vector<std::string> publish{bench::qelhostPath(), "publish", "--to", "WEBDAV", "--option",
                                     "COLLECTION_URL=" + p.url + "getpkg"};
    std::ofstream config(dir / "curl.cfg");
    config << "url = \"" << p.url << "getpkg/\"\nrequest = PROPFIND\nheader = \"Depth: 1\"\noutput = /dev/null\n";
    std::mt19937 rng(11);
    std::string block(1024, ' ');
    const int files = 2000;
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "g%05d.bin", i);
        for (auto& c : block) c = static_cast<char>('a' + rng() % 26);
        std::ofstream(dir / "in" / name, std::ios::binary) << block;
        publish.push_back("--file");
        publish.push_back(name);
        config << "next\nurl = \"" << p.url << "getpkg/" << name << "\"\noutput = \"" << (dir / "theirs" / name).string()
               << "\"\n";
    }
    config.close();
    bench::Side made{publish, dir / "in", {}, {}};
    if (bench::runProcess(made).status != 0) return state.SkipWithError("publish failed");
    bench::Side qel{{bench::qelhostPath(), "retrieve", "--from", "FROM_WEBDAV", "--location", p.url + "getpkg", "--into",
                     (dir / "ours").string()},
                    {}, dir / "ours", bench::clearing(dir / "ours")};
    bench::Side curl{{"curl", "-sf", "-K", (dir / "curl.cfg").string()}, {}, dir / "theirs", [dir] {
                         std::error_code ec;
                         fs::remove_all(dir / "theirs", ec);
                         fs::create_directories(dir / "theirs", ec);
                     }};
    for (auto _ : state) bench::compare(state, "curl", qel, curl);
    state.counters["files"] = files;
}
BENCHMARK(BM_DavRetrieveSmallFiles)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
