// Scripted peers between a client and a real server on 127.0.0.1 that break what passes.
// CuttingProxy passes every connection through until the client has sent `cutAfter` bytes in
// all, then drops that connection both ways, as a server that dies in the middle of a large
// upload would; later connections pass through again (with `everyTime`, each next `cutAfter`
// bytes are cut again, as a server that dies on every try would). FaultProxy (below) fails chosen
// requests. Both are stopped (their thread joined) when they go.
#pragma once
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "tests/peers/loopback_socket.h"
#include "tests/peers/relay_proxy.h"

namespace peers {

class CuttingProxy {
public:
    CuttingProxy(int targetPort, long long cutAfter, bool everyTime = false)
        : cutAfter_(cutAfter), everyTime_(everyTime),
          relay_(targetPort, [this](RelayPair& p, const char* b, size_t n) { return pass(p, b, n); }) {}

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(relay_.port()) + path; }
    bool cut() const { return cut_; }

private:
    bool pass(RelayPair& p, const char* buffer, size_t n) {
        if ((!cut_ || everyTime_) && (sent_ += static_cast<long long>(n)) > cutAfter_) {
            cut_ = true;
            sent_ = 0;
            return false;
        }
        return ::write(p.server, buffer, n) == static_cast<ssize_t>(n);
    }

    long long cutAfter_;
    bool everyTime_;
    long long sent_ = 0;
    std::atomic<bool> cut_{false};
    RelayProxy relay_;   // last: its thread stops before the rest goes
};

}  // namespace peers

namespace peers {

// A chosen request that fails: the n-th request whose method and path match (method empty: any;
// path: a part of the request path, empty: any) is answered with `status` and never reaches the
// server, or, with status 0, its connection is dropped once `passBytes` bytes of its body went
// through (-1: before its head goes on), as a server that dies mid-request would.
struct FaultRule {
    std::string method;
    std::string path;
    int nth = 1;
    int status = 0;
    long long passBytes = -1;
};

// What a step hook (FaultProxy::onEachRequest) does with a request: pass it; drop its
// connection before it reaches the server; or let the server carry it out and then lose its
// answer (the connection dropped, or a 500 in its place), as a server or network that fails
// after the work is done would; or hold its answer back until FaultProxy::releaseHeld, as a
// server that stalls would.
enum class Step { pass, drop, loseAnswer, answer500, holdAnswer };
// Called with every request's number (from 1 over the proxy's life), method, path and head,
// before the request goes on; it may also act itself (stop the client, change the server).
using StepHook = std::function<Step(int n, const std::string& method, const std::string& path, const std::string& head)>;

// A peer between a client and a real HTTP server on 127.0.0.1 that reads the client's requests
// (Content-Length and chunked bodies; one at a time, as a client that does not pipeline sends
// them) and fails those its rules (or its step hook) choose; everything else passes both ways
// as it is. It keeps "METHOD path" of every request it saw. Stopped (its thread joined) when it
// goes.
class FaultProxy {
public:
    FaultProxy(int targetPort, std::vector<FaultRule> rules, StepHook hook = {})
        : target_(targetPort), rules_(std::move(rules)), hook_(std::move(hook)) {
        hits_.assign(rules_.size(), 0);
        listener_ = listenOnLoopback(port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~FaultProxy() {
        stop_ = true;
        thread_.join();
        for (auto& c : conns_) close(c);
        ::close(listener_);
    }
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    // How many requests a rule failed so far, in all.
    int fired() const { return fired_; }
    // The answers held back (Step::holdAnswer) go on, and later ones are not held.
    void releaseHeld() { released_ = true; }
    // The answer to the request of number n (as the step hook was given it) goes on, if held;
    // callable from the hook too.
    void releaseHeld(int n) {
        std::lock_guard lock(m_);
        releasedOnes_.push_back(n);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(m_);
        return seen_;
    }

private:
    enum class Action { pass, answer, drop };
    struct Conn {
        int client = -1, server = -1;
        std::string in;               // client bytes not yet judged
        bool inBody = false;
        Action action = Action::pass;
        int status = 0;
        long long passLeft = 0;       // drop: body bytes still to pass
        long long left = 0;           // Content-Length body left
        Step lose = Step::pass;       // loseAnswer / answer500: what becomes of the server's answer
        bool held = false;            // its answer waits for releaseHeld
        int number = 0;               // the request's number, as the step hook had it
        bool chunked = false;         // chunked body: the parser's state below
        int chunkState = 0;           // 0 size line, 1 data, 2 CRLF after data, 3 trailer
        long long chunkLeft = 0;
        std::string line;
    };
    static void close(Conn& c) {
        if (c.client >= 0) ::close(c.client);
        if (c.server >= 0) ::close(c.server);
        c.client = c.server = -1;
    }
    static bool sendAll(int fd, const char* data, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd, data, n);
            if (w <= 0) return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    static std::string header(const std::string& head, const std::string& name) {
        size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string::npos) {
            at += 2;
            if (head.size() - at < name.size() + 1) break;
            bool same = true;
            for (size_t i = 0; i < name.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(head[at + i])) == std::tolower(static_cast<unsigned char>(name[i]));
            if (same && head[at + name.size()] == ':') {
                size_t end = head.find("\r\n", at);
                std::string v = head.substr(at + name.size() + 1, end - at - name.size() - 1);
                v.erase(0, v.find_first_not_of(' '));
                return v;
            }
        }
        return {};
    }
    // How many of the bytes (from `data`) belong to the body; sets *done at its end.
    static size_t bodyBytes(Conn& c, const char* data, size_t n, bool* done) {
        *done = false;
        if (!c.chunked) {
            size_t take = static_cast<size_t>(std::min<long long>(c.left, static_cast<long long>(n)));
            c.left -= static_cast<long long>(take);
            *done = c.left == 0;
            return take;
        }
        size_t i = 0;
        while (i < n && !*done) {
            char ch = data[i];
            switch (c.chunkState) {
                case 0:
                case 2:
                case 3:
                    ++i;
                    if (ch != '\n') {
                        c.line.push_back(ch);
                        break;
                    }
                    if (c.chunkState == 0) {
                        c.chunkLeft = std::strtoll(c.line.c_str(), nullptr, 16);
                        c.chunkState = c.chunkLeft > 0 ? 1 : 3;
                    } else if (c.chunkState == 2) {
                        c.chunkState = 0;
                    } else if (c.line == "\r" || c.line.empty()) {
                        *done = true;
                    }
                    c.line.clear();
                    break;
                case 1: {
                    size_t take = static_cast<size_t>(std::min<long long>(c.chunkLeft, static_cast<long long>(n - i)));
                    i += take;
                    c.chunkLeft -= static_cast<long long>(take);
                    if (c.chunkLeft == 0) c.chunkState = 2;
                    break;
                }
            }
        }
        return i;
    }
    // A request head is complete: what happens to it.
    void judge(Conn& c, const std::string& head) {
        std::string method = head.substr(0, head.find(' '));
        size_t p = head.find(' ') + 1;
        std::string path = head.substr(p, head.find(' ', p) - p);
        {
            std::lock_guard lock(m_);
            seen_.push_back(method + " " + path);
        }
        c.action = Action::pass;
        c.lose = Step::pass;
        if (hook_) {
            Step step = hook_(++count_, method, path, head);
            if (step == Step::drop) {
                c.action = Action::drop;
                c.passLeft = -1;
            } else if (step == Step::holdAnswer) {
                c.held = true;
                c.number = count_;
            } else if (step != Step::pass) {
                c.lose = step;
            }
        }
        // Every rule counts the requests it matches; the first whose count is its n fires.
        const FaultRule* chosen = nullptr;
        for (size_t i = 0; i < rules_.size(); ++i) {
            const FaultRule& r = rules_[i];
            if ((!r.method.empty() && r.method != method) || path.find(r.path) == std::string::npos) continue;
            if (++hits_[i] == r.nth && !chosen) chosen = &r;
        }
        if (chosen) {
            ++fired_;
            c.action = chosen->status ? Action::answer : Action::drop;
            c.status = chosen->status;
            c.passLeft = chosen->passBytes;
        }
        std::string te = header(head, "Transfer-Encoding");
        c.chunked = te.find("chunked") != std::string::npos;
        c.left = c.chunked ? 0 : std::atoll(header(head, "Content-Length").c_str());
        c.chunkState = 0;
        c.line.clear();
        c.inBody = c.chunked || c.left > 0;
    }
    // Moves what the client sent; false when the connection is done.
    bool fromClient(Conn& c) {
        char buffer[65536];
        ssize_t n = ::read(c.client, buffer, sizeof buffer);
        if (n <= 0) return false;
        c.in.append(buffer, static_cast<size_t>(n));
        while (!c.in.empty()) {
            if (!c.inBody) {
                size_t end = c.in.find("\r\n\r\n");
                if (end == std::string::npos) return true;
                std::string head = c.in.substr(0, end + 4);
                c.in.erase(0, end + 4);
                judge(c, head);
                if (c.action == Action::drop && c.passLeft < 0) return false;
                if (c.action != Action::answer && !sendAll(c.server, head.data(), head.size())) return false;
                if (!c.inBody && !finish(c)) return false;
                continue;
            }
            bool done = false;
            size_t take = bodyBytes(c, c.in.data(), c.in.size(), &done);
            if (c.action == Action::drop) {
                size_t pass = static_cast<size_t>(std::min<long long>(c.passLeft, static_cast<long long>(take)));
                sendAll(c.server, c.in.data(), pass);
                c.passLeft -= static_cast<long long>(pass);
                if (c.passLeft <= 0 || pass < take) return false;
            } else if (c.action == Action::pass && !sendAll(c.server, c.in.data(), take)) {
                return false;
            }
            c.in.erase(0, take);
            if (done) {
                c.inBody = false;
                if (!finish(c)) return false;
            }
        }
        return true;
    }
    // The end of a request: an answered one gets its status now.
    bool finish(Conn& c) {
        if (c.action == Action::drop) return false;
        if (c.action != Action::answer) return true;
        std::string reply = "HTTP/1.1 " + std::to_string(c.status) + " Injected\r\nContent-Length: 0\r\n\r\n";
        c.action = Action::pass;
        return sendAll(c.client, reply.data(), reply.size());
    }
    void accept() {
        Conn c;
        c.client = ::accept(listener_, nullptr, nullptr);
        if (c.client < 0) return;
        c.server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopbackAddress(target_);
        if (::connect(c.server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            return;
        }
        conns_.push_back(std::move(c));
    }
    bool stillHeld(const Conn& c) {
        if (!c.held || released_) return false;
        std::lock_guard lock(m_);
        return std::find(releasedOnes_.begin(), releasedOnes_.end(), c.number) == releasedOnes_.end();
    }
    void loop() {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const Conn& c : conns_) {
                fds.push_back({c.client, POLLIN, 0});
                fds.push_back({c.server, static_cast<short>(stillHeld(c) ? 0 : POLLIN), 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            std::vector<Conn> open;
            for (size_t i = 0; i < conns_.size(); ++i) {
                Conn& c = conns_[i];
                bool alive = true;
                if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) alive = fromClient(c);
                if (alive && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    char buffer[65536];
                    ssize_t n = ::read(c.server, buffer, sizeof buffer);
                    // The server answered (an interim 1xx is no answer yet): the work is done, and
                    // its answer is lost on the way back.
                    bool interim = n >= 10 && std::string(buffer, 10).rfind("HTTP/1.1 1", 0) == 0;
                    if (n > 0 && c.lose != Step::pass && !interim) {
                        if (c.lose == Step::answer500) {
                            static const char kLost[] = "HTTP/1.1 500 Lost\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
                            sendAll(c.client, kLost, sizeof kLost - 1);
                        }
                        alive = false;
                    } else {
                        alive = n > 0 && sendAll(c.client, buffer, static_cast<size_t>(n));
                    }
                }
                if (alive) open.push_back(std::move(c));
                else close(c);
            }
            conns_ = std::move(open);
            if (fds[0].revents & POLLIN) accept();
        }
    }

    int target_;
    std::vector<FaultRule> rules_;
    StepHook hook_;
    int count_ = 0;
    std::vector<int> hits_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> fired_{0};
    std::atomic<bool> released_{false};
    std::mutex m_;
    std::vector<std::string> seen_;
    std::vector<int> releasedOnes_;   // requests whose held answers go on
    std::vector<Conn> conns_;
    std::thread thread_;
};

}  // namespace peers
