// A scripted STOMP peer between the client and the real test broker on 127.0.0.1: it passes
// every frame through and counts the client's frames by command; given a rule, it drops the
// connection both ways right after it passed the first client frame the rule takes, so that the
// broker has the frame and the client never gets its answer (later connections pass again).
#pragma once
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "host/queue/stomp_frame.h"
#include "tests/peers/loopback_socket.h"

namespace qtest {

class StompProxy {
public:
    using Rule = std::function<bool(const qelqueue::stomp::Frame&)>;
    explicit StompProxy(int brokerPort) : target_(brokerPort) {
        listener_ = peers::listenOnLoopback(port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~StompProxy() {
        stop_ = true;
        thread_.join();
        for (Pair& p : pairs_) closePair(p);
        ::close(listener_);
    }
    StompProxy(const StompProxy&) = delete;
    StompProxy& operator=(const StompProxy&) = delete;

    std::string url() const { return "stomp://127.0.0.1:" + std::to_string(port_); }
    void cutAfter(Rule rule) {
        std::lock_guard lock(mutex_);
        rule_ = std::move(rule);
        cut_ = false;
    }
    bool cut() const { return cut_; }
    int frames(const std::string& command) {
        std::lock_guard lock(mutex_);
        return counts_[command];
    }

private:
    struct Pair {
        int client = -1, server = -1;
        std::string pending;   // the client's bytes of a frame not yet complete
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
        sockaddr_in a = peers::loopbackAddress(target_);
        if (::connect(p.server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return closePair(p);
        pairs_.push_back(p);
    }
    static bool sendAll(int fd, const char* data, size_t n) {
        while (n > 0) {
            ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    // The client's whole frames go on one by one; false when the pair is done.
    bool fromClient(Pair& p) {
        char buffer[65536];
        ssize_t n = ::read(p.client, buffer, sizeof buffer);
        if (n <= 0) return false;
        p.pending.append(buffer, static_cast<size_t>(n));
        for (;;) {
            qelqueue::stomp::Frame f;
            size_t used = 0;
            std::string why;
            if (qelqueue::stomp::parseFrame(p.pending, f, used, why) != qelqueue::stomp::Parse::Complete) return true;
            if (!sendAll(p.server, p.pending.data(), used)) return false;
            p.pending.erase(0, used);
            std::lock_guard lock(mutex_);
            ++counts_[f.command];
            if (!cut_ && rule_ && rule_(f)) {
                // Let the broker read and act on it before the connection goes.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                cut_ = true;
                return false;
            }
        }
    }
    bool fromServer(Pair& p) {
        char buffer[65536];
        ssize_t n = ::read(p.server, buffer, sizeof buffer);
        return n > 0 && sendAll(p.client, buffer, static_cast<size_t>(n));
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
                if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) alive = fromClient(p);
                if (alive && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) alive = fromServer(p);
                if (alive) open.push_back(std::move(p));
                else closePair(p);
            }
            pairs_ = std::move(open);
            if (fds[0].revents & POLLIN) accept();
        }
    }

    int target_;
    int port_ = 0;
    int listener_ = -1;
    std::vector<Pair> pairs_;
    std::mutex mutex_;
    Rule rule_;
    std::map<std::string, int> counts_;
    std::atomic<bool> cut_{false}, stop_{false};
    std::thread thread_;
};

}  // namespace qtest
