// PUTs under a Digest login to a server that never answers "Expect: 100-continue" against the
// same PUTs to one that answers it (tests/peers/digest_peer.py), each through one HttpClient with
// a new request per PUT as the transports make them, and curl doing the PUTs to the answering
// server one after another. The silent server costs the wait (1 s) once in the run: its first
// round of PUTs pays it, a second round in the same run does not (silent_again_s; goal ratio
// silent_again/answering <= 2, the later PUTs each having a HEAD before them). Before, every PUT
// to it waited 5 s. The first round's ratio depends on what a PUT costs besides the wait: bodies
// of 8 MiB make one cost about 0.1 s here, as the PUTs measured when the wait was found did
// (10 in 1.7 s). QEL_BENCH_PUTS overrides the count (10), QEL_BENCH_BYTES the body size.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include "bench/bench_http.h"
#include "common/services/net_types.h"
#include "host/core/host.h"
#include "tests/peers/script_peer.h"

namespace {

const char* const kPeer = QEL_SOURCE_DIR "/tests/peers/digest_peer.py";

int setting(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

double ours(HttpExtension* http, const peers::ScriptPeer& peer, int count, const std::string& body, std::string* error,
            const std::string& round = "ours") {
    HttpClient* client = http->createClient(http, nullptr, 0);
    const std::string user = "alice", password = "Pw0rdXYZ";
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count && error->empty(); ++i) {
        std::string url = peer.url("/" + round + "/f" + std::to_string(i) + ".bin");
        if (!benchPut(http, client, url, body, user, password)) *error = "PUT failed";
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    client->release(client);
    return seconds;
}

double curlRun(const peers::ScriptPeer& peer, int count, const std::string& file, std::string* error) {
    std::string config = peer.dir() + "/urls.cfg";
    {
        std::ofstream cfg(config);
        for (int i = 0; i < count; ++i)
            cfg << "upload-file = \"" << file << "\"\nurl = \"" << peer.url("/curl/f" + std::to_string(i) + ".bin")
                << "\"\noutput = \"/dev/null\"\n";
    }
    auto start = std::chrono::steady_clock::now();
    int rc = peers::sh("curl -s -f --no-progress-meter --digest -u alice:Pw0rdXYZ --parallel --parallel-max 1 "
                       "--noproxy '*' -K " + config + " >/dev/null 2>&1");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) *error = "curl failed";
    return seconds;
}

void BM_ExpectWait(benchmark::State& state) {
    peers::ScriptPeer silent(kPeer, {"DIGEST_CONTINUE=no"});
    peers::ScriptPeer answering(kPeer, {});
    if (silent.port() <= 0 || answering.port() <= 0) {
        state.SkipWithError("the peers did not start");
        return;
    }
    const int count = setting("QEL_BENCH_PUTS", 10);
    const std::string body(static_cast<size_t>(setting("QEL_BENCH_BYTES", 8 << 20)), 'x');
    const std::string file = answering.dir() + "/body.bin";
    std::ofstream(file, std::ios::binary) << body;
    qelhost::HostRuntime runtime;
    HostKernel* kernel = runtime.control()->kernel;
    HostExtension* ext = nullptr;
    if (kernel->loadExtension(kernel, u"vxhttp", 6, nullptr, &ext) != 0 || !ext) {
        state.SkipWithError("no vxhttp");
        return;
    }
    auto* http = reinterpret_cast<HttpExtension*>(ext);
    std::string error;
    double silentSeconds = 0, silentAgainSeconds = 0, answeringSeconds = 0, curlSeconds = 0;
    for (auto _ : state) {
        silentSeconds = ours(http, silent, count, body, &error);
        if (error.empty()) silentAgainSeconds = ours(http, silent, count, body, &error, "again");
        if (error.empty()) answeringSeconds = ours(http, answering, count, body, &error);
        if (error.empty()) curlSeconds = curlRun(answering, count, file, &error);
    }
    http->release(http);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.counters["puts"] = count;
    state.counters["silent_s"] = silentSeconds;
    state.counters["silent_again_s"] = silentAgainSeconds;
    state.counters["answering_s"] = answeringSeconds;
    state.counters["curl_s"] = curlSeconds;
    state.counters["silent_vs_answering"] = answeringSeconds > 0 ? silentSeconds / answeringSeconds : 0;
    state.counters["silent_again_vs_answering"] = answeringSeconds > 0 ? silentAgainSeconds / answeringSeconds : 0;
    state.counters["answering_vs_curl"] = curlSeconds > 0 ? answeringSeconds / curlSeconds : 0;
}
BENCHMARK(BM_ExpectWait)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
