// Publishing to the SharePoint test peer.
// Many small files: requests per entry and time, against curl posting a CopyIntoItems body of
// the same size as often on one connection. QEL_BENCH_SITE_FILES overrides the count (1000).
// One large file: the time of the whole publish against curl posting the same CopyIntoItems
// body on one connection (medians of three rounds), coreutils base64 of the same file, the
// bytes the peer received against 4/3 of the file and the process's peak RSS. QEL_BENCH_SITE_MIB overrides the
// size (default 200).
#ifndef QEL_SOURCE_DIR
#define QEL_SOURCE_DIR "."
#endif
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "bench/bench_input.h"
#include "host/core/host.h"
#include "host/publish/publish_routine.h"
#include "tests/peers/sharepoint_peer.h"
#include "common/contract/publish_records.h"

namespace fs = std::filesystem;
namespace pub = qelhost::publish;

namespace {

// An unset variable gives the fallback; a set one goes through atoll, so text without a leading
// number reads as 0.
int64_t envOr(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoll(v) : fallback;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Shared by the set-up publish and the timed ones, so both reach the same site and list with the
// same login and differ only in the folder.
std::vector<std::pair<std::string, std::string>> siteOptions(const peers::SharePointPeer& peer, const std::string& folder) {
    return {{"SITE_URL", peer.siteUrl()}, {"LIST_NAME", "Documents"}, {"COLLECTION_FOLDER", folder},
            {"HTTP_USER", peer.user}, {"HTTP_PASSWORD", peer.password}};
}

// Publishes a package without entries, only to carry the INITIALIZE_SITE option to the site.
// Callers run it before they start their clock, so its cost stays out of the figures.
bool setUp(qelhost::HostRuntime& runtime, const peers::SharePointPeer& peer) {
    pub::PackageSpec empty;
    pub::PublishSpec spec;
    spec.to = "SHAREPOINT";
    spec.options = siteOptions(peer, "unused");
    spec.options.push_back({"INITIALIZE_SITE", ""});
    return pub::publishPackage(runtime, empty, spec, nullptr) == 0;
}

// The peer evaluates a Python expression over its request log and prints the count, which is
// parsed from text. The method name is pasted into a Python string literal, so it must not contain
// a quote.
int64_t countCalls(const peers::SharePointPeer& peer, const char* method) {
    return std::atoll(peer.query(std::string("print(sum(1 for e in d['log'] if e['method'] == '") + method + "'))").c_str());
}

// The times and the upload count are overwritten on each pass rather than summed, so the counters
// describe the last pass.
void BM_PublishManySmallFiles(benchmark::State& state) {
    peers::SharePointPeer peer;
    if (!peer.start()) {
        state.SkipWithError("the SharePoint peer did not start");
        return;
    }
    fs::path dir = peer.dir;
    int64_t files = envOr("QEL_BENCH_SITE_FILES", 1000);
    qelhost::HostRuntime runtime;
    double ours = 0, curl = 0;
    int64_t uploads = 0;
    for (auto _ : state) {
        if (!setUp(runtime, peer)) {
            state.SkipWithError("site set-up failed");
            break;
        }
        pub::PackageSpec pkg;
        for (int64_t i = 0; i < files; ++i) {
            fs::path p = dir / ("f" + std::to_string(i) + ".bin");
            // The temporary stream closes at the end of the statement, so the file is complete
            // before the publish reads it. File 7 holds 11 + 1 + 200 = 212 bytes, which base64
            // turns into 71 groups of 4 characters: the 284 that curl's Stream carries below.
            std::ofstream(p, std::ios::binary) << "small file " << i << std::string(200, 'x');
            pub::EntrySpec e;
            e.kind = ENTRY_BINARY_FILE;
            e.path = p.string();
            pkg.entries.push_back(e);
        }
        pub::PublishSpec spec;
        spec.to = "SHAREPOINT";
        spec.options = siteOptions(peer, "many");
        peer.reset();
        auto start = std::chrono::steady_clock::now();
        pub::PublishOutcome outcome;
        if (pub::publishPackage(runtime, pkg, spec, &outcome) != 0) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break. The counters after the loop are still set, from zeros if nothing was timed.
            state.SkipWithError(("publish failed: " + outcome.message).c_str());
            break;
        }
        // The clock is read before the log is queried, so the query does not count as publishing
        // time.
        ours = seconds(start);
        uploads = countCalls(peer, "CopyIntoItems");
        // The same number of CopyIntoItems posts of a like body, by curl on one connection.
        std::string body =
            "<?xml version='1.0' encoding='utf-8'?><soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/envelope/'>"
            "<soap:Body><CopyIntoItems xmlns='http://schemas.microsoft.com/sharepoint/soap/'><SourceUrl>''</SourceUrl>"
            "<DestinationUrls><string>" + peer.siteUrl() + "/Shared%20Documents/many/curl.bin</string></DestinationUrls>"
            "<Fields><FieldInformation Type='Choice' DisplayName='Content Type' InternalName='ContentType' "
            "Value='QEL Document'/><FieldInformation Type='Number' DisplayName='Position' InternalName='QELposition' "
            "Value='1'/><FieldInformation Type='Text' DisplayName='File Type' InternalName='QELtype' Value='binfile'/>"
            "<FieldInformation Type='Number' DisplayName='File Format Version' InternalName='QELversion' Value='0'/>"
            "</Fields><Stream>" + std::string(284, 'A') + "</Stream></CopyIntoItems></soap:Body></soap:Envelope>";
        std::ofstream(dir / "body.xml") << body;
        // One block per request, with "next" between blocks. Curl applies these options only up to
        // the next "next", so each block repeats them all. The empty Expect header stops curl from
        // asking for a 100-continue reply first. Quotes and backslashes are escaped twice, once
        // for C++ and once for curl's config parser.
        std::ofstream config(dir / "curl.cfg");
        for (int64_t i = 0; i < files; ++i) {
            config << "url = \"" << peer.siteUrl() << "/_vti_bin/Copy.ASMX\"\n"
                   << "data-binary = \"@" << (dir / "body.xml").string() << "\"\n"
                   << "header = \"Content-Type: text/xml; charset=utf-8\"\n"
                   << "header = \"Expect:\"\n"
                   << "header = \"SOAPAction: \\\"http://schemas.microsoft.com/sharepoint/soap/CopyIntoItems\\\"\"\n"
                   << "user = \"QELDOM\\\\alice:" << peer.password << "\"\n"
                   << "output = \"/dev/null\"\n";
            if (i + 1 < files) config << "next\n";
        }
        // Flushes the configuration to disk; the destructor would do so only at the end of the
        // pass, after curl has read the file.
        config.close();
        start = std::chrono::steady_clock::now();
        // A single process runs all the posts, which lets curl reuse its connection. The time
        // includes starting the shell and curl.
        int rc = std::system(("curl -s -K " + (dir / "curl.cfg").string()).c_str());
        curl = seconds(start);
        if (rc != 0) state.SkipWithError("curl failed");
    }
    state.counters["files"] = static_cast<double>(files);
    // Counts CopyIntoItems calls only: 1000 uploads for 1000 files give 1.
    state.counters["requests_per_entry"] = files ? static_cast<double>(uploads) / static_cast<double>(files) : 0;
    state.counters["publish_s"] = ours;
    state.counters["curl_s"] = curl;
    state.counters["ratio"] = curl > 0 ? ours / curl : 0;
}
BENCHMARK(BM_PublishManySmallFiles)->Iterations(1)->Unit(benchmark::kSecond);

// On Linux ru_maxrss is in KiB and is the highest value since the process started, so it never
// falls. RUSAGE_SELF leaves out child processes such as curl and base64.
long peakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Takes a copy, so sorting leaves the caller's order alone. Three rounds of 3, 1 and 2 seconds
// give v[1] = 2; an even count gives the upper middle value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The document's CopyIntoItems request rebuilt from the peer's log (its fields, its
// destination) with the file's base64 as its Stream, and a curl configuration that posts it.
std::string curlCopyIntoItems(const peers::SharePointPeer& peer, const fs::path& input, const fs::path& dir) {
    std::string login = peer.user;
    // Doubles each backslash for curl's config parser. Stepping by 2 passes over the pair just
    // made; a step of 1 would find the inserted one again and never end.
    for (size_t at = 0; (at = login.find('\\', at)) != std::string::npos; at += 2) login.insert(at, 1, '\\');
    std::string d = dir.string();
    // Needs a publish in the log, and takes its largest CopyIntoItems request. A logged value that
    // starts with '<' is inserted as it is, others are wrapped in their element. The head stops
    // after the opening Stream tag.
    peer.query("e = max((e for e in d['log'] if e['method'] == 'CopyIntoItems'), key=lambda e: e['size'])\n"
               "inner = ''.join(v if v.startswith('<') else '<%s>%s</%s>' % (k, v, k) for k, v in e['params'].items())\n"
               "open('" + d + "/cii_head.xml', 'w').write('<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
               "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><CopyIntoItems "
               "xmlns=\"http://schemas.microsoft.com/sharepoint/soap/\">' + inner + '<Stream>')\n"
               "open('" + d + "/cii.cfg', 'w').write('url = \"http://127.0.0.1:" + std::to_string(peer.port) +
               "%s\"\\nheader = \"SOAPAction: \\\\\"%s\\\\\"\"\\n' % (e['path'], e['action']))\n");
    std::ofstream(dir / "cii_tail.xml") << "</Stream></CopyIntoItems></soap:Body></soap:Envelope>";
    // Appends, because the query above has already written the url and SOAPAction lines to this
    // file.
    std::ofstream(dir / "cii.cfg", std::ios::app)
        << "data-binary = \"@" << d << "/cii.xml\"\n"
        << "header = \"Content-Type: text/xml; charset=utf-8\"\nheader = \"Expect:\"\n"
        << "user = \"" << login << ":" << peer.password << "\"\noutput = \"" << d << "/cii.out\"\n";
    // The shell joins the parts, so the encoded file never passes through this process and cannot
    // raise its peak RSS. -w0 keeps line breaks out of the base64.
    if (std::system(("{ cat " + d + "/cii_head.xml; base64 -w0 " + input.string() + "; cat " + d + "/cii_tail.xml; } > " +
                     d + "/cii.xml").c_str()) != 0)
        return {};
    // With -f an HTTP error status makes curl exit non-zero, which the caller checks.
    return "curl -s -f -K " + d + "/cii.cfg";
}

// One large file: medians of three alternating rounds of our publish and curl posting the
// same CopyIntoItems body; the bytes on the wire; the peak RSS of this process.
void BM_PublishLargeFile(benchmark::State& state) {
    peers::SharePointPeer peer;
    if (!peer.start()) {
        state.SkipWithError("the SharePoint peer did not start");
        return;
    }
    fs::path dir = peer.dir;
    int64_t mib = envOr("QEL_BENCH_SITE_MIB", 200);
    fs::path input = bench::makeInput(dir, mib);
    qelhost::HostRuntime runtime;
    std::vector<double> ours, curl;
    double base64 = 0, received = 0;
    // Read after the input is made and the runtime is built, so their memory is already in the
    // baseline.
    long rssBefore = peakRssKiB();
    std::string curlCommand;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            if (!setUp(runtime, peer)) return state.SkipWithError("site set-up failed");
            pub::PackageSpec pkg;
            pub::EntrySpec e;
            e.kind = ENTRY_BINARY_FILE;
            e.path = input.string();
            pkg.entries.push_back(e);
            pub::PublishSpec spec;
            spec.to = "SHAREPOINT";
            spec.options = siteOptions(peer, "large");
            peer.reset();
            auto start = std::chrono::steady_clock::now();
            pub::PublishOutcome outcome;
            if (pub::publishPackage(runtime, pkg, spec, &outcome) != 0)
                return state.SkipWithError(("publish failed: " + outcome.message).c_str());
            ours.push_back(seconds(start));
            // Must run before curl posts, or curl's own CopyIntoItems would be added to the sum.
            // Each round overwrites the value, so it covers one publish, not three.
            received = std::atof(
                peer.query("print(sum(e['size'] for e in d['log'] if e['method'] == 'CopyIntoItems'))").c_str());
            // Built once, from the first round's log, and outside both timed spans; later rounds
            // post the same body again.
            if (curlCommand.empty()) curlCommand = curlCopyIntoItems(peer, input, dir);
            if (curlCommand.empty()) return state.SkipWithError("the curl body could not be built");
            start = std::chrono::steady_clock::now();
            if (std::system(curlCommand.c_str()) != 0) return state.SkipWithError("curl failed");
            curl.push_back(seconds(start));
        }
        // Timed once, after the rounds, as the cost of encoding alone.
        auto start = std::chrono::steady_clock::now();
        std::system(("base64 -w0 " + input.string() + " > /dev/null").c_str());
        base64 = seconds(start);
    }
    long rssAfter = peakRssKiB();
    double size = static_cast<double>(mib) * 1048576.0;
    state.counters["file_MiB"] = static_cast<double>(mib);
    state.counters["publish_s"] = median(ours);
    state.counters["curl_s"] = median(curl);
    state.counters["ratio"] = median(curl) > 0 ? median(ours) / median(curl) : 0;   // goal: at most 1.3
    state.counters["base64_s"] = base64;
    // Base64 makes 4 characters of 3 bytes: 200 MiB is 209,715,200 bytes, or about 279,620,268
    // encoded, a ratio of 1.333 before the XML.
    state.counters["wire_per_byte"] = size > 0 ? received / size : 0;   // goal: at most 1.34 plus the XML
    state.counters["peak_rss_MiB"] = rssAfter / 1024.0;                // goal: under 64
    // Zero when the publishes stayed below a peak reached before the loop.
    state.counters["rss_growth_MiB"] = (rssAfter - rssBefore) / 1024.0;
}
// One pass already holds the three rounds that the medians are taken from.
BENCHMARK(BM_PublishLargeFile)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
