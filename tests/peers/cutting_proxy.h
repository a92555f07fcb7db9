// A scripted peer between a client and a real server on 127.0.0.1: it passes every connection
// through until the client has sent `cutAfter` bytes in all, then drops that connection both
// ways, as a server that dies in the middle of a large upload would. Later connections pass
// through again. Stopped (its thread joined) when it goes.
#pragma once
#include <atomic>
#include <string>
#include "tests/peers/relay_proxy.h"

namespace peers {

class CuttingProxy {
public:
    CuttingProxy(int targetPort, long long cutAfter)
        : cutAfter_(cutAfter), relay_(targetPort, [this](RelayPair& p, const char* b, size_t n) { return pass(p, b, n); }) {}

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(relay_.port()) + path; }
    bool cut() const { return cut_; }

private:
    bool pass(RelayPair& p, const char* buffer, size_t n) {
        if (!cut_ && (sent_ += static_cast<long long>(n)) > cutAfter_) {
            cut_ = true;
            return false;
        }
        return ::write(p.server, buffer, n) == static_cast<ssize_t>(n);
    }

    long long cutAfter_;
    long long sent_ = 0;
    std::atomic<bool> cut_{false};
    RelayProxy relay_;   // last: its thread stops before the rest goes
};

}  // namespace peers
