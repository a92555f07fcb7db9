// A scripted peer between a client and a real server on 127.0.0.1: it passes every connection
// through until the client has sent `cutAfter` bytes in all, then drops that connection both
// ways, as a server that dies in the middle of a large upload would. Later connections pass
// through again. Stopped (its thread joined) when it goes.
#pragma once
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "tests/peers/loopback_socket.h"

namespace peers {

class CuttingProxy {
public:
    CuttingProxy(int targetPort, long long cutAfter) : target_(targetPort), cutAfter_(cutAfter) {
        listener_ = listenOnLoopback(port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~CuttingProxy() {
        stop_ = true;
        thread_.join();
        for (auto& p : pairs_) closePair(p);
        ::close(listener_);
    }
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    bool cut() const { return cut_; }

private:
    struct Pair {
        int client = -1, server = -1;
    };
    static void closePair(Pair& p) {
        if (p.client >= 0) ::close(p.client);
        if (p.server >= 0) ::close(p.server);
        p.client = p.server = -1;
    }
    void accept() {
        Pair p;
        p.client = ::accept(listener_, nullptr, nullptr);
        if (p.client < 0) return;
        p.server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopbackAddress(target_);
        if (::connect(p.server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            closePair(p);
            return;
        }
        pairs_.push_back(p);
    }
    // Moves what one side sent to the other; false when the pair is done.
    bool pass(Pair& p, bool fromClient) {
        char buffer[65536];
        ssize_t n = ::read(fromClient ? p.client : p.server, buffer, sizeof buffer);
        if (n <= 0) return false;
        if (fromClient && !cut_ && (sent_ += n) > cutAfter_) {
            cut_ = true;
            return false;
        }
        return ::write(fromClient ? p.server : p.client, buffer, static_cast<size_t>(n)) == n;
    }
    void loop() {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const Pair& p : pairs_) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            std::vector<Pair> open;
            for (size_t i = 0; i < pairs_.size(); ++i) {
                Pair& p = pairs_[i];
                bool alive = true;
                if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) alive = pass(p, true);
                if (alive && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) alive = pass(p, false);
                if (alive) open.push_back(p);
                else closePair(p);
            }
            pairs_ = std::move(open);
            if (fds[0].revents & POLLIN) accept();
        }
    }

    int target_;
    long long cutAfter_;
    long long sent_ = 0;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::vector<Pair> pairs_;
    std::thread thread_;
};

}  // namespace peers
