// STOMP client over a plain TCP socket, every wait bounded by poll.
#include "host/queue/stomp_client.h"
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include "common/services/queue_types.h"

namespace qelqueue::stomp {
namespace {
constexpr int kReplyTimeoutMs = 30000;
constexpr size_t kReadChunk = 64 * 1024;
using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}
}  // namespace

Client::~Client() { close(); }

void Client::close() {
    if (fd_ >= 0) {
        writeAll(buildFrame("DISCONNECT", {}, {}, false));
        ::close(fd_);
    }
    fd_ = -1;
    in_.clear();
    messages_.clear();
}

StatusCode Client::open(const std::string& host, int port, const std::string& user, const std::string& password) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
        error_ = "unknown broker host " + host;
        return VX_E_QUEUE_BROKER;
    }
    for (addrinfo* a = res; a && fd_ < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            // Frames are small and each waits for its answer: never hold one back for an ACK.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(res);
    if (fd_ < 0) {
        error_ = "no connection to the broker at " + host + ":" + std::to_string(port);
        return VX_E_QUEUE_BROKER;
    }
    std::vector<std::pair<std::string, std::string>> h{{"accept-version", "1.2"}, {"host", host}, {"heart-beat", "0,0"}};
    if (!user.empty()) h.emplace_back("login", user);
    if (!password.empty()) h.emplace_back("passcode", password);
    if (StatusCode st = writeAll(buildFrame("CONNECT", h, {}, false))) return st;
    Frame f;
    bool timedOut = false;
    if (StatusCode st = readFrame(kReplyTimeoutMs, f, timedOut)) return st;
    if (timedOut || f.command != "CONNECTED") {
        const std::string* m = f.header("message");
        error_ = "the broker refused the connection" + (m ? ": " + *m : std::string());
        close();
        return VX_E_QUEUE_BROKER;
    }
    return 0;
}

StatusCode Client::writeAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = "the broker connection broke off";
            return VX_E_QUEUE_BROKER;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

StatusCode Client::readFrame(int timeoutMs, Frame& out, bool& timedOut) {
    timedOut = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t used = 0;
        std::string why;
        Parse p = parseFrame(in_, out, used, why);
        if (p == Parse::Complete) {
            in_.erase(0, used);
            return 0;
        }
        if (p == Parse::Bad) {
            error_ = "malformed frame from the broker: " + why;
            return VX_E_QUEUE_BROKER;
        }
        if (fd_ < 0) {
            error_ = "not connected to the broker";
            return VX_E_QUEUE_BROKER;
        }
        pollfd pfd{fd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, remainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            timedOut = true;
            return 0;
        }
        char buf[kReadChunk];
        ssize_t n = r > 0 ? ::recv(fd_, buf, sizeof buf, 0) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = "the broker closed the connection";
            return VX_E_QUEUE_BROKER;
        }
        in_.append(buf, static_cast<size_t>(n));
    }
}

StatusCode Client::post(const std::string& command, const std::vector<std::pair<std::string, std::string>>& headers) {
    if (fd_ < 0) return VX_E_QUEUE_BROKER;
    return writeAll(buildFrame(command, headers, {}, false));
}

StatusCode Client::call(const std::string& command, std::vector<std::pair<std::string, std::string>> headers,
                        std::string_view body, bool withContentLength) {
    if (fd_ < 0) return VX_E_QUEUE_BROKER;
    std::string receipt = "r" + std::to_string(++receipts_);
    headers.emplace_back("receipt", receipt);
    if (StatusCode st = writeAll(buildFrame(command, headers, body, withContentLength))) return st;
    auto deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    for (;;) {
        Frame f;
        bool timedOut = false;
        if (StatusCode st = readFrame(remainingMs(deadline), f, timedOut)) return st;
        if (timedOut) {
            error_ = "no receipt from the broker for " + command;
            return VX_E_QUEUE_BROKER;
        }
        if (f.command == "RECEIPT") {
            const std::string* id = f.header("receipt-id");
            if (id && *id == receipt) return 0;
        } else if (f.command == "MESSAGE") {
            const std::string* s = f.header("subscription");
            if (s && active_.count(*s)) messages_.push_back(std::move(f));
        } else if (f.command == "ERROR") {
            const std::string* m = f.header("message");
            error_ = "the broker answered " + command + " with an error" + (m ? ": " + *m : std::string());
            return VX_E_QUEUE_BROKER;
        }
    }
}

void Client::unwatch(const std::string& subscription) {
    active_.erase(subscription);
    for (auto it = messages_.begin(); it != messages_.end();) {
        const std::string* s = it->header("subscription");
        it = (s && *s == subscription) ? messages_.erase(it) : it + 1;
    }
}

StatusCode Client::nextMessage(const std::string& subscription, int timeoutMs, Frame& out, bool& timedOut) {
    timedOut = false;
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        const std::string* s = it->header("subscription");
        if (s && *s == subscription) {
            out = std::move(*it);
            messages_.erase(it);
            return 0;
        }
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Frame f;
        if (StatusCode st = readFrame(remainingMs(deadline), f, timedOut)) return st;
        if (timedOut) return 0;
        if (f.command == "ERROR") {
            const std::string* m = f.header("message");
            error_ = "the broker sent an error" + (m ? ": " + *m : std::string());
            return VX_E_QUEUE_BROKER;
        }
        if (f.command != "MESSAGE") continue;
        const std::string* s = f.header("subscription");
        if (s && *s == subscription) {
            out = std::move(f);
            return 0;
        }
        // A message of an ended subscription: dropped.
    }
}

}  // namespace qelqueue::stomp
