// Reading from the SharePoint test peer, each against a named tool in the same run.
// (a) Opening a package of many entries: the requests (GetList, one query, one listing per
//     page of the peer's default row limit) and the time, against one curl process posting
//     the same SOAP bodies (rebuilt from the peer's request log) on one connection; the
//     medians of five alternating rounds.
//     QEL_BENCH_SITE_FILES overrides the count (1000).
// (b) GetItem of a large file into a file: the time against curl posting the same GetItem
//     and writing the same reply bytes (medians of three alternating rounds), and the peak RSS; the Stream decoder alone (the 64 KiB pieces an XML
//     parser hands over) against coreutils base64 -d of the same text. QEL_BENCH_SITE_MIB
//     overrides the size (default 200).
// (c) 100 items of 4 MiB downloaded one after another: the peak RSS after the 10th and after
//     the 100th (flat: the body streams to its file).
// (d) A data set of 1M observations stored as a CSV document, loaded through siteget's reader,
//     against the CSV loader over the same text in a plain file. QEL_BENCH_ROWS overrides the
//     count (1,000,000).
#ifndef QEL_SOURCE_DIR
#define QEL_SOURCE_DIR "."
#endif
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "bench/bench_dataset.h"
#include "bench/bench_input.h"
#include "common/module_frame.h"
#include "host/core/host.h"
#include "host/publish/publish_routine.h"
#include "siteget/base64_stream.h"
#include "siteget/siteget_ops.h"
#include "tests/peers/sharepoint_peer.h"
#include "pkgio/csv_loader.h"
#include "common/contract/publish_records.h"

// Each benchmark publishes its own input to a local SharePoint peer through the host, reads it
// back through siteget's operation table, and times a rival on the same content. SiteBench owns
// the peer, the host session and the siteget instance for one benchmark, and its ready flag must
// be checked before anything else is used. The rival is usually curl, fed with requests rebuilt
// from the peer's log, so the log has to be cleared before the measured call and replayed before
// the next clearing. Results leave through the state counters; the time the framework prints
// covers both sides together.
extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);

namespace fs = std::filesystem;
namespace pub = qelhost::publish;

namespace {

// The fallback serves only when the variable is unset. A value that is set but not numeric gives
// 0, because atoll finds no digits in it.
int64_t envOr(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoll(v) : fallback;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs a shell command and returns its wall time, with the start of the shell and of the tool
// included. A non-zero exit gives -1, which no real duration can be, so callers test for a
// negative value or guard their divisions with > 0.
double timed(const std::string& cmd) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return seconds(start);
}

// The high-water mark of this process alone: curl, base64 and other child processes do not count.
// It never falls, so a difference between two readings shows only growth beyond the earlier peak.
// On Linux ru_maxrss is in KiB, hence the callers' division by 1024.
long peakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The count is made by a line of Python run over the peer's log. The method name is pasted into a
// quoted Python literal, so it must hold no quote or backslash.
int64_t countCalls(const peers::SharePointPeer& peer, const char* method) {
    return std::atoll(peer.query(std::string("print(sum(1 for e in d['log'] if e['method'] == '") + method + "'))").c_str());
}

// Lengths are passed explicitly, so the text needs no terminator. The options handle goes in by
// address: it starts null and the same variable serves every later call for that package.
StatusCode setOption(RetrieveOps& ops, void** options, const std::string& name, const std::string& value) {
    return ops.setOption(ops.instance, options, name.data(), static_cast<int32_t>(name.size()), value.data(),
                         static_cast<int32_t>(value.size()));
}

// A peer with the site's columns, and a host session with siteget in it.
struct SiteBench {
    // Members are destroyed in reverse order and only after the destructor's body, so the runtime
    // and the peer still exist when siteget is terminated.
    peers::SharePointPeer peer;
    qelhost::HostRuntime runtime;
    RetrieveOps ops{};
    bool ready = false;

    // The order matters: the peer must run before its URL is used, and hmx_main gets the control
    // block before siteget is instantiated with that block's allocator. An early return leaves
    // ready false, with the benchmark already marked as skipped.
    explicit SiteBench(benchmark::State& state) {
        if (!peer.start()) {
            state.SkipWithError("the SharePoint peer did not start");
            return;
        }
        hmx_main(runtime.control(), nullptr);
        if (sitegetInstantiate(runtime.control()->hostAllocator, &ops, nullptr, nullptr) != 0) {
            state.SkipWithError("instantiate failed");
            return;
        }
        ready = true;
    }
    // ops is zero-initialised, so a constructor that returned before instantiation leaves instance
    // null and nothing is terminated.
    ~SiteBench() {
        if (ops.instance) ops.terminate(ops.instance);
    }
    // Publishes through the same in-process runtime that siteget reads with, so the memory used
    // here also counts in the process's peak RSS.
    bool publish(const pub::PackageSpec& pkg, const std::string& folder) {
        pub::PublishSpec spec;
        spec.to = "SHAREPOINT";
        spec.options = {{"SITE_URL", peer.siteUrl()}, {"LIST_NAME", "Documents"}, {"COLLECTION_FOLDER", folder},
                        {"HTTP_USER", peer.user}, {"HTTP_PASSWORD", peer.password}, {"INITIALIZE_SITE", ""}};
        return pub::publishPackage(runtime, pkg, spec, nullptr) == 0;
    }
    // Opens the collection that publish() wrote to the same folder, with the same list and login.
    // Returns null when openPackage reports a non-zero status; otherwise the caller must hand the
    // package to closePackage.
    PackageHandle* open(const std::string& folder) {
        void* options = nullptr;
        setOption(ops, &options, "LIST_NAME", "Documents");
        setOption(ops, &options, "COLLECTION_FOLDER", folder);
        setOption(ops, &options, "HTTP_USER", peer.user);
        setOption(ops, &options, "HTTP_PASSWORD", peer.password);
        void* location = nullptr;
        std::string url = peer.siteUrl();
        ops.openLocation(ops.instance, &location, url.data(), static_cast<int32_t>(url.size()));
        PackageHandle* handle = nullptr;
        return ops.openPackage(ops.instance, location, options, &handle) == 0 ? handle : nullptr;
    }
    // A curl configuration that posts again every request of the peer's log (methods given),
    // with its body rebuilt from the logged parameters, on one connection.
    std::string curlReplay(const std::string& methods, const fs::path& dir) const {
        std::string login = peer.user;
        for (size_t at = 0; (at = login.find('\\', at)) != std::string::npos; at += 2) login.insert(at, 1, '\\');
        std::ofstream(dir / "login.cfg") << "user = \"" << login << ":" << peer.password << "\"\n";
        // The script splits the method list and compares whole names, so GetList does not also
        // select GetListItems. A logged value that starts with '<' goes into the body as it is;
        // another is wrapped in its parameter's name, so k=listName, v=Docs gives
        // <listName>Docs</listName>. Request n is posted from replay<n>.xml and answered into
        // replay.out<n>. The login is repeated in each block because curl's "next" resets the
        // options of the request before it. The SOAPAction escapes pass through C++, Python and
        // curl, ending as a quoted header value.
        peer.query("import os\n"
                   "out = open('" + (dir / "replay.cfg").string() + "', 'w')\n"
                   "n = 0\n"
                   "for e in d['log']:\n"
                   "    if e['method'] not in '" + methods + "'.split(): continue\n"
                   "    inner = ''.join(v if v.startswith('<') else '<%s>%s</%s>' % (k, v, k) "
                   "for k, v in e['params'].items())\n"
                   "    body = ('<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap="
                   "\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><%s xmlns="
                   "\"http://schemas.microsoft.com/sharepoint/soap/\">%s</%s></soap:Body></soap:Envelope>' "
                   "% (e['method'], inner, e['method']))\n"
                   "    path = '" + (dir / "replay").string() + "%d.xml' % n\n"
                   "    open(path, 'w').write(body)\n"
                   "    if n: out.write('next\\n')\n"
                   "    out.write('url = \"http://127.0.0.1:" + std::to_string(peer.port) + "%s\"\\n' % e['path'])\n"
                   "    out.write('data-binary = \"@%s\"\\n' % path)\n"
                   "    out.write('header = \"Content-Type: text/xml; charset=utf-8\"\\nheader = \"Expect:\"\\n')\n"
                   "    out.write('header = \"SOAPAction: \\\\\"%s\\\\\"\"\\n' % e['action'])\n"
                   "    out.write(open('" + (dir / "login.cfg").string() + "').read())\n"
                   "    out.write('output = \"" + (dir / "replay.out").string() + "%d\"\\n' % n)\n"
                   "    n += 1\n"
                   "out.close()\n");
        // The configuration is already written when this command is returned, so
        // timed(curlReplay(...)) measures curl without the Python work.
        return "curl -s -f -K " + (dir / "replay.cfg").string();
    }
};

void BM_OpenManyEntries(benchmark::State& state) {
    SiteBench b(state);
    if (!b.ready) return;
    int64_t files = envOr("QEL_BENCH_SITE_FILES", 1000);
    pub::PackageSpec pkg;
    for (int64_t i = 0; i < files; ++i) {
        fs::path p = fs::path(b.peer.dir) / ("f" + std::to_string(i) + ".bin");
        // The temporary stream is closed at the end of the statement, so the file is complete on
        // disk before it is published.
        std::ofstream(p, std::ios::binary) << "small file " << i;
        pub::EntrySpec e;
        e.kind = ENTRY_BINARY_FILE;
        e.path = p.string();
        pkg.entries.push_back(e);
    }
    if (!b.publish(pkg, "many")) return state.SkipWithError("publish failed");
    double ours = 0, curl = 0;
    int64_t entries = 0, listings = 0, all = 0;
    for (auto _ : state) {
        // Alternating rounds, medians of each side: the peer's own time dominates both.
        std::vector<double> ourTimes, curlTimes;
        for (int round = 0; round < 5; ++round) {
            // Empties the log, so that the counts and the replay below cover this round's open and
            // nothing earlier.
            b.peer.reset();
            auto start = std::chrono::steady_clock::now();
            PackageHandle* handle = b.open("many");
            if (!handle) return state.SkipWithError("open failed");
            // The clock stops before closePackage; only opening the location and the package is
            // measured.
            ourTimes.push_back(seconds(start));
            entries = handle->entryCount;
            b.ops.closePackage(b.ops.instance, handle, nullptr, nullptr);
            // Both counts are taken before curl runs, since the replay sends its requests to the
            // same peer.
            listings = countCalls(b.peer, "GetListItems");
            all = std::atoll(b.peer.query("print(len(d['log']))").c_str());
            curlTimes.push_back(timed(b.curlReplay("GetList GetListItems", b.peer.dir)));
            if (curlTimes.back() < 0) return state.SkipWithError("curl failed");
        }
        std::sort(ourTimes.begin(), ourTimes.end());
        std::sort(curlTimes.begin(), curlTimes.end());
        // Index 2 is the middle of the five sorted times.
        ours = ourTimes[2];
        curl = curlTimes[2];
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["requests"] = static_cast<double>(all);
    state.counters["listings"] = static_cast<double>(listings);
    // One listing for the query, then the pages by integer division, with one more for the
    // remainder. With 1000 files and a limit of 300 that is 1 + (3 + 1) = 5, to be compared with
    // the listings counter.
    state.counters["expected_listings"] = 1.0 + static_cast<double>(files / b.peer.rowLimit + 1);
    state.counters["open_s"] = ours;
    state.counters["curl_s"] = curl;
    state.counters["ratio"] = curl > 0 ? ours / curl : 0;
}
// One iteration is enough because the rounds repeat inside it; more would only repeat the whole
// set.
BENCHMARK(BM_OpenManyEntries)->Iterations(1)->Unit(benchmark::kMillisecond);

// Many items downloaded in turn: the peak RSS does not grow with their number.
void BM_ManyItemsRss(benchmark::State& state) {
    SiteBench b(state);
    if (!b.ready) return;
    // A single 4 MiB file is made and linked under 100 names, which gives 100 separate entries
    // without 400 MiB of input on disk.
    fs::path input = bench::makeInput(b.peer.dir, 4);
    pub::PackageSpec pkg;
    for (int i = 0; i < 100; ++i) {
        fs::path item = fs::path(b.peer.dir) / ("item" + std::to_string(i) + ".dat");
        fs::create_symlink(input, item);
        pub::EntrySpec e;
        e.kind = ENTRY_BINARY_FILE;
        e.path = item.string();
        pkg.entries.push_back(e);
    }
    if (!b.publish(pkg, "items")) return state.SkipWithError("publish failed");
    long after10 = 0, after100 = 0;
    for (auto _ : state) {
        PackageHandle* handle = b.open("items");
        if (!handle) return state.SkipWithError("open failed");
        std::string target = b.peer.dir + "/item.out";
        int n = 0;
        // Every download goes to the same target path, so the disk never has to hold more than one
        // item's output.
        for (PackageEntry* e = handle->entries; e; e = e->next) {
            if (b.ops.retrieveFile(b.ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath))
                return state.SkipWithError("download failed");
            // The counter is raised after the download, so this reading includes the tenth item.
            // Because the peak cannot fall, the growth reported below is zero or more.
            if (++n == 10) after10 = peakRssKiB();
        }
        after100 = peakRssKiB();
        b.ops.closePackage(b.ops.instance, handle, nullptr, nullptr);
    }
    state.counters["peak_rss_10_MiB"] = after10 / 1024.0;
    state.counters["peak_rss_100_MiB"] = after100 / 1024.0;
    state.counters["growth_MiB"] = (after100 - after10) / 1024.0;
}
BENCHMARK(BM_ManyItemsRss)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GetLargeItem(benchmark::State& state) {
    SiteBench b(state);
    if (!b.ready) return;
    int64_t mib = envOr("QEL_BENCH_SITE_MIB", 200);
    fs::path dir = b.peer.dir;
    fs::path input = bench::makeInput(dir, mib);
    pub::PackageSpec pkg;
    pub::EntrySpec e;
    e.kind = ENTRY_BINARY_FILE;
    e.path = input.string();
    pkg.entries.push_back(e);
    if (!b.publish(pkg, "large")) return state.SkipWithError("publish failed");
    // -w0 keeps the text on one line, so the decoder test below meets no line breaks.
    if (std::system(("base64 -w0 " + input.string() + " > " + (dir / "input.b64").string()).c_str()) != 0)
        return state.SkipWithError("base64 failed");
    double decoder = 0, coreutils = 0;
    std::vector<double> ours, curl;
    bool same = true;
    // Read after publishing, so the growth counter leaves out whatever peak the upload has already
    // set.
    long rssBefore = peakRssKiB();
    for (auto _ : state) {
        // Three alternating rounds, medians of each side.
        for (int round = 0; round < 3; ++round) {
            PackageHandle* handle = b.open("large");
            if (!handle) return state.SkipWithError("open failed");
            std::string target = (dir / "large.out").string();
            // Cleared after the open, so the log holds just the requests of the download. The
            // GetItem replay then numbers from 0, which is why replay.out0 is the file removed
            // below.
            b.peer.reset();
            auto start = std::chrono::steady_clock::now();
            StatusCode st = b.ops.retrieveFile(b.ops.instance, handle->entries, static_cast<int32_t>(target.size()),
                                               target.data(), kTargetPath);
            ours.push_back(seconds(start));
            b.ops.closePackage(b.ops.instance, handle, nullptr, nullptr);
            // The status is looked at after closePackage, so a failed download still releases the
            // package.
            if (st) return state.SkipWithError(("download failed: " + std::to_string(st)).c_str());
            // One mismatch makes the result false for good: the && then skips cmp in the later
            // rounds.
            same = same && std::system(("cmp -s " + target + " " + input.string()).c_str()) == 0;
            fs::remove(target);
            curl.push_back(timed(b.curlReplay("GetItem", dir)));
            if (curl.back() < 0) return state.SkipWithError("curl failed");
            fs::remove(dir / "replay.out0");
        }
        // Taken before the decoder test, so its buffers are not charged to the download.
        long rssAfter = peakRssKiB();
        state.counters["peak_rss_MiB"] = rssAfter / 1024.0;   // goal: under 64
        state.counters["rss_growth_MiB"] = (rssAfter - rssBefore) / 1024.0;

        // The decoder alone, as the parser hands the text over.
        std::ifstream in(dir / "input.b64", std::ios::binary);
        std::string piece(64 * 1024, '\0'), out;
        Base64Stream stream;
        int64_t decoded = 0;
        auto start = std::chrono::steady_clock::now();
        // The last, short read sets the stream's fail state, yet gcount is above zero and the
        // piece is still decoded; the next read gets nothing and ends the loop. A text of 150000
        // characters comes as 65536, 65536 and 18928.
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
            out.clear();
            // One Base64Stream takes all the pieces in order, while out is cleared for each, so
            // the decoded file is never collected in memory. A full piece is 16384 groups of four
            // characters, or 49152 bytes.
            stream.feed(std::string_view(piece.data(), static_cast<size_t>(in.gcount())), out);
            decoded += static_cast<int64_t>(out.size());
        }
        decoder = seconds(start);
        benchmark::DoNotOptimize(decoded);
        // This time includes starting a shell and base64, which the in-process decoder above does
        // not pay.
        coreutils = timed("base64 -d " + (dir / "input.b64").string() + " > /dev/null");
    }
    state.counters["file_MiB"] = static_cast<double>(mib);
    state.counters["identical"] = same ? 1 : 0;
    std::sort(ours.begin(), ours.end());
    std::sort(curl.begin(), curl.end());
    // With three rounds, size() / 2 is 1, the middle of the sorted times.
    state.counters["getitem_s"] = ours[ours.size() / 2];
    state.counters["curl_s"] = curl[curl.size() / 2];
    state.counters["ratio"] = curl[curl.size() / 2] > 0 ? ours[ours.size() / 2] / curl[curl.size() / 2] : 0;   // goal: at most 1.3
    state.counters["decoder_MiB_per_s"] = decoder > 0 ? mib / decoder : 0;
    state.counters["base64_d_MiB_per_s"] = coreutils > 0 ? mib / coreutils : 0;
    // A ratio of times, so below 1 means the decoder beat base64; the two MiB/s counters run the
    // other way.
    state.counters["decode_ratio"] = coreutils > 0 ? decoder / coreutils : 0;
}
BENCHMARK(BM_GetLargeItem)->Iterations(1)->Unit(benchmark::kMillisecond);

// The CSV loader's callbacks over a plain file.
struct PlainCsv {
    // The context pointer given to all three callbacks. The buffer belongs to it and is reused, so
    // the bytes handed out by one read are overwritten by the next.
    std::FILE* file = nullptr;
    std::string path;
    std::string buffer = std::string(1 << 16, '\0');
};
// Opens from the first byte every time, which lets the loader close the text and read it again
// from the start.
StatusCode plainOpen(void* c) {
    auto& p = *static_cast<PlainCsv*>(c);
    p.file = std::fopen(p.path.c_str(), "rb");
    return p.file ? 0 : VX_E_NOT_FOUND;
}
// Hands out at most 65536 bytes, wherever that falls in a row, so a record may be split between
// two calls. End of data is reported by a call of its own, which leaves data and length untouched.
StatusCode plainRead(const void** data, int32_t* length, void* c) {
    auto& p = *static_cast<PlainCsv*>(c);
    size_t n = std::fread(p.buffer.data(), 1, p.buffer.size(), p.file);
    if (n == 0) return VX_S_END_OF_DATA;
    *data = p.buffer.data();
    *length = static_cast<int32_t>(n);
    return 0;
}
// Clearing the pointer makes a second close harmless and leaves the context ready for another
// open.
StatusCode plainClose(void* c) {
    auto& p = *static_cast<PlainCsv*>(c);
    if (p.file) std::fclose(p.file);
    p.file = nullptr;
    return 0;
}

void BM_LoadCsvDocument(benchmark::State& state) {
    SiteBench b(state);
    if (!b.ready) return;
    int64_t rows = envOr("QEL_BENCH_ROWS", 1000000);
    fs::path dir = b.peer.dir;
    bench::makeBenchDataSet(dir, rows);
    pub::PackageSpec pkg;
    pub::EntrySpec e;
    e.kind = ENTRY_DATASET;
    e.libref = "BENCH";
    e.member = "big";
    e.asCsv = true;
    pkg.entries.push_back(e);
    if (!b.publish(pkg, "csv")) return state.SkipWithError("publish failed");
    PlainCsv plain;
    plain.path = (dir / "big.csv").string();
    // The text is taken from the document the peer stored, not written anew from the data set, so
    // both loads parse the same bytes.
    std::ofstream(plain.path, std::ios::binary) << b.peer.file(b.peer.listRoot() + "/csv/big.csv");
    // Both loads write to this library, under the names SITE and PLAIN, so neither replaces the
    // other's result.
    qelhost::data::assignLibrary("BACK", (dir / "back").string());
    double ours = 0, loader = 0;
    for (auto _ : state) {
        PackageHandle* handle = b.open("csv");
        if (!handle) return state.SkipWithError("open failed");
        // The package is opened before the clock starts; the time covers fetching the document and
        // loading it.
        auto start = std::chrono::steady_clock::now();
        StatusCode st = b.ops.retrieveDataSet(b.ops.instance, handle->entries, "BACK    ", 4, "SITE");
        ours = seconds(start);
        b.ops.closePackage(b.ops.instance, handle, nullptr, nullptr);
        if (st) return state.SkipWithError(("load through siteget failed: " + std::to_string(st)).c_str());
        DataSetMemberName member{};
        member.length = 5;
        // The name fills its 32 characters with trailing blanks and has no terminator; length says
        // that 5 of them count. The library name is likewise padded, to eight.
        std::memcpy(member.name, "PLAIN                           ", 32);
        start = std::chrono::steady_clock::now();
        st = pkgLoadCsvDataSet(b.runtime.session(), "BACK    ", &member, nullptr, 0, 0, &plain, plainOpen,
                                  plainRead, plainClose, b.runtime.control()->requestAllocator);
        loader = seconds(start);
        if (st) return state.SkipWithError("load of the plain file failed");
    }
    state.counters["observations"] = static_cast<double>(rows);
    state.counters["csv_MiB"] = static_cast<double>(fs::file_size(plain.path)) / 1048576.0;
    state.counters["siteget_s"] = ours;
    state.counters["plain_loader_s"] = loader;
    // Above 1, this is the extra cost of fetching the text through siteget rather than from a
    // plain file.
    state.counters["ratio"] = loader > 0 ? ours / loader : 0;
    // The peak of the whole process so far, so it includes making the data set and publishing it.
    state.counters["peak_rss_MiB"] = peakRssKiB() / 1024.0;
}
BENCHMARK(BM_LoadCsvDocument)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// Unless a filter selects some, the benchmarks run one after another in a single process. A peak
// RSS reached by one therefore stays in the figures of those that follow; run one alone to see its
// own peak.
BENCHMARK_MAIN();
