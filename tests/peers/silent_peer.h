// A scripted peer that accepts connections on 127.0.0.1 and a free port, reads whatever comes
// and never answers (after an optional greeting, such as an FTP server's "220"): the server
// that hangs a client without a stall limit. Stopped (its thread joined) when it goes.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "tests/peers/loopback_socket.h"

namespace peers {

class SilentPeer {
public:
    explicit SilentPeer(std::string greeting = {}) : greeting_(std::move(greeting)) {
        listener_ = listenOnLoopback(port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~SilentPeer() {
        stop_ = true;
        thread_.join();
        for (int fd : clients_) ::close(fd);
        ::close(listener_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int accepted() const { return accepted_; }

private:
    void loop() {
        char buffer[65536];
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd >= 0) {
                    ++accepted_;
                    if (!greeting_.empty()) (void)::write(fd, greeting_.data(), greeting_.size());
                    clients_.push_back(fd);
                }
            }
            std::vector<int> open;
            for (size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && ::read(fds[i].fd, buffer, sizeof buffer) <= 0)
                    ::close(fds[i].fd);   // the client gave up
                else
                    open.push_back(fds[i].fd);
            }
            if (fds[0].revents & POLLIN) open.insert(open.end(), clients_.begin() + static_cast<long>(fds.size() - 1), clients_.end());
            clients_ = std::move(open);
        }
    }

    std::string greeting_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> clients_;
    std::thread thread_;
};

}  // namespace peers
