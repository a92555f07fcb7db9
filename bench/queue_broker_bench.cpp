// The queue service on the ActiveMQ test broker (tests/peers/activemq.sh, started here with a 1 GiB
// heap) against ActiveMQ's own tools on the same broker, as whole processes: `qelhost publish
// --to QUEUE` of a 64 and a 256 MiB file against `activemq producer` sending as many persistent
// messages of 32,767 bytes (the publish's message size), and `qelhost retrieve --from FROM_QUEUE`
// of that package (a browse: the messages stay) against `activemq consumer` taking as many. The
// tools' times include starting their Java VM. Before each run the queue is emptied or filled
// again, untimed. qelhost's peak RSS must stay flat in the size.
#include <cstdlib>
#include <fstream>
#include "bench/bench_input.h"
#include "bench/bench_broker.h"
#include "bench/process_bench.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kQueuePath = "QMB/P";
constexpr const char* kDestination = "queue://QMB.P";
constexpr const char* kMessageSize = "32767";

// The broker of one benchmark, with a 1 GiB heap.
struct Broker : bench::TestBroker {
    explicit Broker(const fs::path& d) : TestBroker(d, "1g") {}
    // ActiveMQ's own tool with its arguments for this broker's queue.
    std::vector<std::string> tool(const std::string& what, long messages) const {
        std::vector<std::string> argv{"java", "-Xmx256m", "-Dactivemq.home=/usr/share/activemq", "-jar",
                                      "/usr/share/activemq/bin/activemq.jar", what,
                                      "--brokerUrl", "tcp://127.0.0.1:" + std::to_string(openwire),
                                      "--destination", kDestination, "--messageCount", std::to_string(messages)};
        if (what == "producer") {
            for (const char* a : {"--messageSize", kMessageSize, "--persistent", "true"}) argv.push_back(a);
        }
        return argv;
    }
};

std::vector<std::string> publishArgs(const fs::path& input) {
    return {bench::qelhostPath(), "publish", "--to", "QUEUE", "--location", std::string("mqseries://") + kQueuePath,
            "--file", input.string()};
}

// The number of messages the queue holds (one line each in `qelhost queue browse`).
long queueDepth(const fs::path& dir) {
    bench::runCommand({"sh", "-c", bench::qelhostPath() + " queue browse " + kQueuePath + " | wc -l > " + (dir / "depth").string()});
    std::ifstream in(dir / "depth");
    long n = 0;
    in >> n;
    return n;
}

// A broker, the input file and one publish to learn the message count; 0 when it failed.
long setUp(benchmark::State& state, const Broker& broker, const fs::path& dir, fs::path& input) {
    if (broker.stomp == 0) {
        state.SkipWithError("the test broker did not start");
        return 0;
    }
    ::setenv("QEL_QUEUE_STORE", (dir / "store").c_str(), 1);
    ::setenv("QEL_QUEUE_BROKER", ("stomp://127.0.0.1:" + std::to_string(broker.stomp)).c_str(), 1);
    input = bench::makeInput(dir, state.range(0));
    bench::runCommand({bench::qelhostPath(), "queue", "define", kQueuePath, "--max-length", kMessageSize});
    if (bench::runCommand(publishArgs(input)).status != 0) {
        state.SkipWithError("publishing to the broker failed");
        return 0;
    }
    long messages = queueDepth(dir);
    state.counters["messages"] = static_cast<double>(messages);
    return messages;
}

void BM_BrokerPublish(benchmark::State& state) {
    bench::Scratch scratch("queue_broker_publish");
    Broker broker(scratch.dir / "broker");
    fs::path input;
    const long messages = setUp(state, broker, scratch.dir, input);
    if (messages == 0) return;
    // Each run starts on an empty queue: the package or the producer's messages are taken first.
    auto drain = [&broker, messages] { bench::runCommand(broker.tool("consumer", messages)); };
    bench::Side ours{publishArgs(input), {}, {}, drain};
    bench::Side theirs{broker.tool("producer", messages), {}, {}, drain};
    for (auto _ : state) bench::compare(state, "activemq_producer", ours, theirs);
    drain();
}
BENCHMARK(BM_BrokerPublish)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BrokerRetrieve(benchmark::State& state) {
    bench::Scratch scratch("queue_broker_retrieve");
    Broker broker(scratch.dir / "broker");
    fs::path input;
    const long messages = setUp(state, broker, scratch.dir, input);
    if (messages == 0) return;
    const fs::path out = scratch.dir / "ours";
    bench::Side ours{{bench::qelhostPath(), "retrieve", "--from", "FROM_QUEUE", "--location",
                      std::string("mqseries://") + kQueuePath, "--into", out.string()},
                     {}, out, [&] {
                         // The consumer took the package: published again for the next browse.
                         bench::clearing(out)();
                         if (queueDepth(scratch.dir) == 0) bench::runCommand(publishArgs(input));
                     }};
    bench::Side theirs{broker.tool("consumer", messages), {}, {}, {}};
    for (auto _ : state) bench::compare(state, "activemq_consumer", ours, theirs);
}
BENCHMARK(BM_BrokerRetrieve)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
