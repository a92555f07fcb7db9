// CSV text of a data set through the modules' own writer and loader, in process: write
// 1,000,000 observations of 10 variables and load them back (rows per second), and the peak
// RSS of both at 100k and 1M observations in child runs of this program (--rss=N), so each
// size has its own process. The command line's CSV paths are compared with sqlite3 as whole
// processes in cli_csv_bench.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "common/csv_writer.h"
#include "common/module_frame.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/datasets/dataset_api.h"
#include "pkgio/csv_loader.h"

// Times the CSV writer and loader on a generated data set and measures their peak memory. main
// creates one host runtime, passes its control block to hmx_main and assigns the library to a
// scratch folder; the helpers reach these through g_host and g_dir, so both must be set before
// they run. The data goes from member big to big.csv and from there into member back, with
// callbacks moving the text to and from the files. For the memory figures the program starts
// itself again, and main then takes the rssMode branch instead of running benchmarks.
extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);

namespace {

constexpr int kVars = 10;   // 6 numeric, 4 character of 8 bytes

std::string g_dir;
qelhost::HostRuntime* g_host = nullptr;
std::string g_argv0;

// Builds LIB.BIG with n observations through the record map services (streaming).
void makeDataSet(int64_t n, const char* member) {
    using namespace qelhost::data;
    DataSetOpenBlock b{};
    // Names are blank padded to a fixed width, 8 for the library and 32 for the member, whose real
    // length travels beside it.
    std::memcpy(b.library, "LIB     ", 8);
    b.nameLength = static_cast<uint16_t>(std::strlen(member));
    std::memset(b.name, ' ', 32);
    std::memcpy(b.name, member, b.nameLength);
    b.mode = kDataSetModeCreate;
    b.observationLimit = -1;
    b.one = 1;
    DataSetHandle* ds = nullptr;
    hostsvc::vxDataSetOpen(&ds, &b);
    RecordMap* map = nullptr;
    hostsvc::vxRecordMapCreate(ds, kVars, 2, &map);
    // Each variable takes 8 bytes, so variable v starts at byte 8 * v; the loop that fills rec
    // relies on the same layout.
    int32_t offset = 0;
    for (int v = 0; v < kVars; ++v) {
        VariableDef def;
        hostsvc::vxVarDefInit(map, &def);
        std::string name = (v < 6 ? "n" : "c") + std::to_string(v);
        def.name = name.c_str();
        def.nameLength = static_cast<int16_t>(name.size());
        def.type = v < 6 ? kVarNumeric : kVarCharacter;
        def.length = 8;
        hostsvc::vxRecordMapAddVar(map, &def, offset, 0, 8, nullptr);
        offset += 8;
    }
    hostsvc::vxRecordMapComplete(map);
    uint8_t rec[kVars * 8];
    for (int64_t i = 0; i < n; ++i) {
        for (int v = 0; v < 6; ++v) {
            // Column 0 is the row number; the others are multiples of an eighth. Row 1, variable 1
            // gives (7 + 1) / 8 - 1000 = -999.
            double x = v == 0 ? static_cast<double>(i) : (i * 7 + v) / 8.0 - 1000.0;
            std::memcpy(rec + 8 * v, &x, 8);
        }
        for (int v = 6; v < kVars; ++v) std::snprintf(reinterpret_cast<char*>(rec + 8 * v), 9, "s%07lld", static_cast<long long>((i + v) % 10000000));
        hostsvc::vxRecordMapPut(map, rec);
        hostsvc::vxDataSetAppendObs(ds);
    }
    hostsvc::vxRecordMapFree(map);
    hostsvc::vxDataSetClose(ds, 0);
}

// Reaches sinkWrite as the writer's untyped context. bytes grows by the length of each piece
// before the result of its fwrite is known.
struct FileSink {
    FILE* f;
    int64_t bytes = 0;
};
// Nothing to do at either end, because writeCsv opens the file before the writer runs and closes
// it afterwards.
StatusCode sinkBegin(void*) { return VX_OK; }
StatusCode sinkWrite(const char* t, int32_t n, void* c) {
    auto* s = static_cast<FileSink*>(c);
    s->bytes += n;
    return std::fwrite(t, 1, n, s->f) == static_cast<size_t>(n) ? VX_OK : VX_E_IO;
}
StatusCode sinkEnd(void*) { return VX_OK; }

// bytes may be null when the caller does not need the size.
StatusCode writeCsv(const char* member, const std::string& path, int64_t* bytes) {
    FileSink sink{std::fopen(path.c_str(), "wb")};
    DataSetMemberName name{static_cast<uint16_t>(std::strlen(member)), {}};
    std::memset(name.name, ' ', 32);
    std::memcpy(name.name, member, name.length);
    StatusCode st = pubWriteDataSetCsv(g_host->session(), "LIB     ", &name, nullptr, 0, 0, &sink, sinkBegin, sinkWrite,
                                       sinkEnd, g_host->control()->requestAllocator);
    std::fclose(sink.f);
    if (bytes) *bytes = sink.bytes;
    return st;
}

// srcRead hands out a pointer into buf, so a block is valid only until the next read overwrites
// it.
struct FileSource {
    std::string path;
    FILE* f = nullptr;
    std::vector<char> buf = std::vector<char>(1 << 16);
};
StatusCode srcOpen(void* c) {
    auto* s = static_cast<FileSource*>(c);
    s->f = std::fopen(s->path.c_str(), "rb");
    return s->f ? VX_OK : VX_E_NOT_FOUND;
}
StatusCode srcRead(const void** data, int32_t* length, void* c) {
    auto* s = static_cast<FileSource*>(c);
    size_t n = std::fread(s->buf.data(), 1, s->buf.size(), s->f);
    // A short last block is still handed out, and the call after it reports the end: 100,000 bytes
    // arrive as 65,536, then 34,464, then end of data.
    if (n == 0) return VX_S_END_OF_DATA;
    *data = s->buf.data();
    *length = static_cast<int32_t>(n);
    return VX_OK;
}
StatusCode srcClose(void* c) {
    auto* s = static_cast<FileSource*>(c);
    // The test and the reset make a close harmless after a failed open or an earlier close.
    if (s->f) std::fclose(s->f);
    s->f = nullptr;
    return VX_OK;
}

// Unlike writeCsv, this leaves opening and closing the file to the callbacks.
StatusCode loadCsv(const std::string& path, const char* member) {
    FileSource src{path};
    DataSetMemberName name{static_cast<uint16_t>(std::strlen(member)), {}};
    std::memset(name.name, ' ', 32);
    std::memcpy(name.name, member, name.length);
    return pkgLoadCsvDataSet(g_host->session(), "LIB     ", &name, nullptr, 0, 0, &src, srcOpen, srcRead,
                                srcClose, g_host->control()->requestAllocator);
}

// The data set is built before the loop, so only the writing is timed. Each iteration truncates
// and rewrites the same file.
void BM_CsvWrite1M(benchmark::State& state) {
    const int64_t n = state.range(0);
    makeDataSet(n, "big");
    int64_t bytes = 0;
    for (auto _ : state) writeCsv("big", g_dir + "/big.csv", &bytes);
    state.counters["obs"] = static_cast<double>(n);
    state.counters["bytes"] = static_cast<double>(bytes);
    // Total rows over wall time, because of UseRealTime: 3 iterations of 1,000,000 rows in 6
    // seconds give 500,000.
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CsvWrite1M)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CSV file is prepared outside the timed loop; every iteration loads it into the same member.
void BM_CsvLoad1M(benchmark::State& state) {
    const int64_t n = state.range(0);
    makeDataSet(n, "big");
    writeCsv("big", g_dir + "/big.csv", nullptr);
    for (auto _ : state) {
        StatusCode st = loadCsv(g_dir + "/big.csv", "back");
        if (st) state.SkipWithError("load failed");
    }
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CsvLoad1M)->Arg(1000000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak RSS of a child doing write and load of n observations.
long childPeakKb(int64_t n) {
    // rssMode prints a single number, which the shell redirects into this file to be parsed below.
    std::string out = g_dir + "/rss.txt";
    std::string cmd = g_argv0 + " --rss=" + std::to_string(n) + " > " + out;
    if (std::system(cmd.c_str()) != 0) return -1;
    std::ifstream f(out);
    long kb = -1;
    f >> kb;
    return kb;
}
void BM_CsvPeakMemory(benchmark::State& state) {
    long small = 0, large = 0;
    for (auto _ : state) {
        small = childPeakKb(100000);
        large = childPeakKb(1000000);
    }
    state.counters["peak_rss_kb_100k"] = static_cast<double>(small);
    state.counters["peak_rss_kb_1M"] = static_cast<double>(large);
    // A ratio near 1 means memory does not follow the row count, which grows tenfold: 50,000 KB
    // against 55,000 KB gives 1.1.
    state.counters["growth_1M_over_100k"] = static_cast<double>(large) / static_cast<double>(small);
}
BENCHMARK(BM_CsvPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int rssMode(int64_t n) {
    makeDataSet(n, "big");
    writeCsv("big", g_dir + "/big.csv", nullptr);
    loadCsv(g_dir + "/big.csv", "back");
    rusage ru{};
    // ru_maxrss is a high-water mark that does not fall again, so it covers building, writing and
    // loading together. Linux reports it in kilobytes.
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%ld\n", ru.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Resolved here because inside the shell that childPeakKb starts, /proc/self/exe would no
    // longer name this program.
    g_argv0 = std::filesystem::canonical("/proc/self/exe").string();
    // The process id keeps a child's folder apart from its parent's, so the child's cleanup leaves
    // the parent's files alone.
    g_dir = std::filesystem::temp_directory_path().string() + "/qel-csv-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(g_dir);
    qelhost::HostRuntime host;
    g_host = &host;
    hmx_main(host.control(), nullptr);
    qelhost::data::assignLibrary("lib", g_dir);
    int rc = 0;
    if (argc > 1 && std::strncmp(argv[1], "--rss=", 6) == 0) {
        // Skips the 6 characters of the prefix, so --rss=100000 yields 100000.
        rc = rssMode(std::atoll(argv[1] + 6));
    } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    qelhost::data::clearLibrary("lib");
    host.endSession();
    // Comes last, once the library is cleared and the session has ended.
    std::filesystem::remove_all(g_dir);
    return rc;
}
