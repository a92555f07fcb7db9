// The ActiveMQ test broker of a benchmark (tests/peers/activemq.sh), started in a folder of its own
// and stopped when it goes; its ports are 0 when it did not start.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include "bench/process_bench.h"

namespace bench {

struct TestBroker {
    std::filesystem::path dir;
    int stomp = 0, openwire = 0;
    // heap: the broker's Java heap (QEL_TEST_BROKER_HEAP), empty for the script's default.
    explicit TestBroker(const std::filesystem::path& d, const std::string& heap = {}) : dir(d) {
        if (!heap.empty()) ::setenv("QEL_TEST_BROKER_HEAP", heap.c_str(), 1);
        if (runCommand({script(), "start", dir.string()}).status != 0) return;
        std::ifstream in(dir / "broker.env");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("QEL_TEST_BROKER_PORT=", 0) == 0) stomp = std::atoi(line.c_str() + 21);
            if (line.rfind("QEL_TEST_BROKER_OPENWIRE_PORT=", 0) == 0) openwire = std::atoi(line.c_str() + 30);
        }
    }
    ~TestBroker() { runCommand({script(), "stop", dir.string()}); }
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;
    std::string url() const { return "stomp://127.0.0.1:" + std::to_string(stomp); }
    static std::string script() { return std::string(QEL_SOURCE_DIR) + "/tests/peers/activemq.sh"; }
};

}  // namespace bench
