// A scripted STOMP peer between the client and the real test broker on 127.0.0.1: it passes
// every frame through and counts the client's frames by command; given a rule, it drops the
// connection both ways right after it passed the first client frame the rule takes, so that the
// broker has the frame and the client never gets its answer (later connections pass again, or
// are refused too, as a broker that went away); given a drop rule, it cuts the connection in place
// of passing the frame, so that the broker never has it. Given a hold, it shows it each client frame
// before passing it on, and the hold may keep it back as long as it likes (every connection
// waits meanwhile).
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>
#include "host/queue/stomp_frame.h"
#include "tests/peers/relay_proxy.h"

namespace qtest {

class StompProxy {
public:
    using Rule = std::function<bool(const qelqueue::stomp::Frame&)>;
    explicit StompProxy(int brokerPort)
        : relay_(brokerPort, [this](peers::RelayPair& p, const char* b, size_t n) { return fromClient(p, b, n); }) {}

    std::string url() const { return "stomp://127.0.0.1:" + std::to_string(relay_.port()); }
    // With refuse, every later connection is cut at its first frame too: the broker is gone. With
    // times above 1, so many cuts in a row: after the rule's, each next frame passed (the next
    // connection's CONNECT) is followed by a cut, a fault on the repair of the first.
    void cutAfter(Rule rule, bool refuse = false, int times = 1) {
        std::lock_guard lock(mutex_);
        rule_ = std::move(rule);
        refuse_ = refuse;
        times_ = times;
        cut_ = false;
    }
    // The first client frame the rule takes never reaches the broker: the connection is cut instead.
    void dropAt(Rule rule) {
        std::lock_guard lock(mutex_);
        dropRule_ = std::move(rule);
        dropped_ = false;
    }
    bool dropped() const { return dropped_; }
    void holdBefore(std::function<void(const qelqueue::stomp::Frame&)> hold) {
        std::lock_guard lock(mutex_);
        hold_ = std::move(hold);
    }
    // From the first client frame the rule takes, that connection's frames reach the broker only
    // after delayMs, while other connections pass; the connection to the broker stays open until
    // then, even when the client has gone (a late frame of a connection the client gave up on).
    void delayFrom(Rule rule, int delayMs) {
        std::lock_guard lock(mutex_);
        delayRule_ = std::move(rule);
        delayMs_ = delayMs;
    }
    ~StompProxy() {
        std::vector<std::thread> late;
        {
            std::lock_guard lock(mutex_);
            late.swap(late_);
        }
        for (std::thread& t : late) t.join();
    }
    bool cut() const { return cut_; }
    int frames(const std::string& command) {
        std::lock_guard lock(mutex_);
        return counts_[command];
    }

private:
    struct Delayed {
        std::mutex mutex;
        std::string held;
        bool flushed = false;
        int server = -1;   // a duplicate: the broker's connection outlives the pair
    };
    // Keeps a delayed pair's frame for its thread; false when the thread has passed what it held
    // (the frame goes on at once).
    bool keepDelayed(peers::RelayPair& p, const char* frame, size_t n) {
        auto d = std::static_pointer_cast<Delayed>(p.state);
        if (!d) return false;
        std::lock_guard lock(d->mutex);
        if (d->flushed) return false;
        d->held.append(frame, n);
        return true;
    }
    void startDelay(peers::RelayPair& p, int delayMs) {
        auto d = std::make_shared<Delayed>();
        d->server = ::dup(p.server);
        p.state = d;
        late_.emplace_back([d, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            std::lock_guard lock(d->mutex);
            peers::RelayProxy::sendAll(d->server, d->held.data(), d->held.size());
            d->flushed = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));   // the broker acts on it
            ::close(d->server);
        });
    }

    // The client's whole frames go on one by one; false when the pair is done.
    bool fromClient(peers::RelayPair& p, const char* buffer, size_t n) {
        p.pending.append(buffer, n);
        for (;;) {
            qelqueue::stomp::Frame f;
            size_t used = 0;
            std::string why;
            if (qelqueue::stomp::parseFrame(p.pending, f, used, why) != qelqueue::stomp::Parse::Complete) return true;
            std::function<void(const qelqueue::stomp::Frame&)> hold;
            {
                std::lock_guard lock(mutex_);
                if (cut_ && refuse_) return false;
                hold = hold_;
            }
            if (hold) hold(f);
            {
                std::lock_guard lock(mutex_);
                if (dropRule_ && dropRule_(f)) {
                    dropRule_ = nullptr;
                    dropped_ = true;
                    return false;
                }
                if (!p.state && delayRule_ && delayRule_(f)) {
                    startDelay(p, delayMs_);
                    delayRule_ = nullptr;
                }
            }
            if (keepDelayed(p, p.pending.data(), used)) {
                p.pending.erase(0, used);
                continue;
            }
            if (!peers::RelayProxy::sendAll(p.server, p.pending.data(), used)) return false;
            p.pending.erase(0, used);
            std::lock_guard lock(mutex_);
            ++counts_[f.command];
            if (cut_ && refuse_) return false;
            if (!cut_ && rule_ && rule_(f)) {
                // Let the broker read and act on it before the connection goes.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (--times_ > 0) rule_ = [](const qelqueue::stomp::Frame&) { return true; };
                else cut_ = true;
                return false;
            }
        }
    }

    std::mutex mutex_;
    Rule rule_;
    std::function<void(const qelqueue::stomp::Frame&)> hold_;
    bool refuse_ = false;
    int times_ = 1;
    std::map<std::string, int> counts_;
    std::atomic<bool> cut_{false};
    Rule delayRule_, dropRule_;
    std::atomic<bool> dropped_{false};
    int delayMs_ = 0;
    std::vector<std::thread> late_;
    peers::RelayProxy relay_;   // last: its thread stops before the rest goes
};

}  // namespace qtest
