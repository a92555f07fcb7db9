// The relay of the scripted proxies between a client and a real server on 127.0.0.1: it accepts
// connections, opens one to the server for each, and passes what the server sends back as it
// comes; what the client sends goes to the proxy's own handler, which forwards what it will.
// Stopped (its thread joined) when it goes, so a proxy holds it as its last member.
#pragma once
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "tests/peers/loopback_socket.h"

namespace peers {

struct RelayPair {
    int client = -1, server = -1;
    std::string pending;   // client bytes a handler keeps until it can act on them
    std::shared_ptr<void> state;   // what a handler keeps for this pair
};

class RelayProxy {
public:
    // Given the client's new bytes; false ends the pair (both ways).
    using ClientBytes = std::function<bool(RelayPair&, const char*, size_t)>;
    RelayProxy(int targetPort, ClientBytes onClient) : target_(targetPort), onClient_(std::move(onClient)) {
        listener_ = listenOnLoopback(port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~RelayProxy() {
        stop_ = true;
        thread_.join();
        for (RelayPair& p : pairs_) closePair(p);
        ::close(listener_);
    }
    RelayProxy(const RelayProxy&) = delete;
    RelayProxy& operator=(const RelayProxy&) = delete;

    int port() const { return port_; }
    static bool sendAll(int fd, const char* data, size_t n) {
        while (n > 0) {
            ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

private:
    static void closePair(RelayPair& p) {
        if (p.client >= 0) ::close(p.client);
        if (p.server >= 0) ::close(p.server);
        p.client = p.server = -1;
    }
    void accept() {
        RelayPair p;
        p.client = ::accept(listener_, nullptr, nullptr);
        if (p.client < 0) return;
        p.server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopbackAddress(target_);
        if (::connect(p.server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return closePair(p);
        pairs_.push_back(std::move(p));
    }
    bool fromClient(RelayPair& p) {
        char buffer[65536];
        ssize_t n = ::read(p.client, buffer, sizeof buffer);
        return n > 0 && onClient_(p, buffer, static_cast<size_t>(n));
    }
    static bool fromServer(RelayPair& p) {
        char buffer[65536];
        ssize_t n = ::read(p.server, buffer, sizeof buffer);
        return n > 0 && sendAll(p.client, buffer, static_cast<size_t>(n));
    }
    void loop() {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const RelayPair& p : pairs_) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            std::vector<RelayPair> open;
            for (size_t i = 0; i < pairs_.size(); ++i) {
                RelayPair& p = pairs_[i];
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
    ClientBytes onClient_;
    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<RelayPair> pairs_;
    std::thread thread_;
};

}  // namespace peers
