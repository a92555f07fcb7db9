// 1,000 small PUTs to the test Apache through one HttpClient (a new request per PUT, as the
// transports make them) against one curl process doing the same PUTs one after another on one
// connection (a URL list). Reports both times, their ratio and the connections each used, counted
// in Apache's access log. QEL_BENCH_PUTS overrides the count.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include "bench/bench_http.h"
#include "common/services/net_types.h"
#include "host/core/host.h"
#include "tests/peers/peer_servers.h"

namespace {

// Times the same run of small PUTs twice against one Apache, first through the extension's HTTP
// client and then through curl, and reports both times side by side. The benchmark body starts the
// server and writes the shared body file, then each timed function returns its seconds and puts
// any failure in a shared error string, which stops what follows. The two runs write under
// different path prefixes, which is how the access log is later split to count each side's
// connections.
int puts() {
    const char* n = std::getenv("QEL_BENCH_PUTS");
    // Unset, non-numeric, zero and negative values all give 1000, since atoi returns 0 for text it
    // can't read.
    return n && std::atoi(n) > 0 ? std::atoi(n) : 1000;
}

// Distinct client ports among the log lines whose path starts with the prefix.
size_t connections(const std::string& log, const std::string& prefix) {
    // Requests on one kept-alive connection share a client port, so the set collapses them: three
    // lines from port 40112 count as one connection.
    std::set<std::string> ports;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string port, number, method, path;
        words >> port >> number >> method >> path;
        // The method is not checked, so any request under the prefix counts. A blank line leaves
        // path empty and matches nothing.
        if (path.rfind(prefix, 0) == 0) ports.insert(port);
    }
    return ports.size();
}

double ours(peers::Apache& server, int count, const std::string& body, std::string* error) {
    qelhost::HostRuntime runtime;
    HostKernel* kernel = runtime.control()->kernel;
    HostExtension* ext = nullptr;
    if (kernel->loadExtension(kernel, u"vxhttp", 6, nullptr, &ext) != 0 || !ext) {
        *error = "no vxhttp";
        return 0;
    }
    auto* http = reinterpret_cast<HttpExtension*>(ext);
    HttpClient* client = http->createClient(http, nullptr, 0);
    // Loading the extension and creating the client stay outside the measured time, as do the
    // releases below.
    auto start = std::chrono::steady_clock::now();
    // The caller must pass an empty error, or no PUT is sent.
    for (int i = 0; i < count && error->empty(); ++i) {
        std::string url = server.url("/dav/ours" + std::to_string(i) + ".txt");
        if (!benchPut(http, client, url, body)) *error = "PUT failed";
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    client->release(client);
    http->release(http);
    return seconds;
}

double curlRun(peers::Apache& server, int count, const std::string& dir, std::string* error) {
    std::string file = dir + "/body.txt", config = dir + "/urls.cfg";
    {
        // The inner scope closes the file, so the whole list is on disk before curl reads it.
        std::ofstream cfg(config);
        for (int i = 0; i < count; ++i)
            cfg << "upload-file = \"" << file << "\"\nurl = \"" << server.url("/dav/curl" + std::to_string(i) + ".txt")
                << "\"\noutput = \"/dev/null\"\n";
    }
    auto start = std::chrono::steady_clock::now();
    // With -f an HTTP error status gives a non-zero exit code. The time includes starting the
    // shell and curl.
    int rc = peers::sh("curl -s -f --no-progress-meter --parallel --parallel-max 1 --noproxy '*' -K " + config + " >/dev/null 2>&1");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) *error = "curl failed";
    return seconds;
}

void BM_HttpReuse(benchmark::State& state) {
    peers::Apache server;
    if (!server.start()) {
        state.SkipWithError("apache did not start");
        return;
    }
    const int count = puts();
    const std::string body(200, 'x');
    // The temporary stream is closed at the end of this statement, so curl finds the complete
    // body.
    std::ofstream(server.dir + "/body.txt") << body;
    std::string error;
    double oursSeconds = 0, curlSeconds = 0;
    for (auto _ : state) {
        oursSeconds = ours(server, count, body, &error);
        if (error.empty()) curlSeconds = curlRun(server, count, server.dir, &error);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));   // the last log lines
    state.counters["puts"] = count;
    state.counters["ours_s"] = oursSeconds;
    state.counters["curl_s"] = curlSeconds;
    // Above 1 means curl was faster: 3 s against 2 s gives 1.5.
    state.counters["ratio"] = curlSeconds > 0 ? oursSeconds / curlSeconds : 0;
    state.counters["ours_connections"] = static_cast<double>(connections(server.accessLog(), "/dav/ours"));
    state.counters["curl_connections"] = static_cast<double>(connections(server.accessLog(), "/dav/curl"));
}
// One iteration keeps the connection counts, taken over the whole log, in step with the times,
// which hold only the last pass.
BENCHMARK(BM_HttpReuse)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
