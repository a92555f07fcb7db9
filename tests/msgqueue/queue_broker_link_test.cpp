// The broker connection's life: heart-beats, a broker that goes silent or away (the first loss
// ends the handle's work; a new handle connects again), transactions that cannot outlive their
// connection, the broker's own error text in the status's message, and peers that flood the
// client or never take the connection, cut off within the wait limit and a little memory. The
// brokers are scripted STOMP peers on 127.0.0.1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include "tests/msgqueue/queue_test_support.h"
#include "tests/peers/loopback_socket.h"

using namespace qtest;

namespace {

// Accepts connections one after the other; each answers CONNECT (offering beats every 200 ms)
// and then follows the script of its number: 1 stays silent, 2 answers until a transactional
// SEND and then closes, 3 and later answer everything but a SEND of the body "refuse".
class ScriptedBroker {
public:
    ScriptedBroker() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedBroker() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string connectFrame() {
        std::lock_guard lock(mutex_);
        return connect_;
    }
    int port = 0;
    std::atomic<int> accepted{0};
    std::atomic<int> ended{0};   // the number of the last connection that ended

private:
    void run() {
        for (int n = 1; !stop_; ++n) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            accepted = n;
            timeval tick{0, 200000};   // so that a connection left open does not hold the end
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
            serve(c, n);
            ::close(c);
            ended = n;
        }
    }
    static void say(int c, const std::string& frame) { ::send(c, frame.data(), frame.size() + 1, MSG_NOSIGNAL); }
    void serve(int c, int n) {
        std::string in;
        char buf[65536];
        for (;;) {
            ssize_t got = ::recv(c, buf, sizeof buf, 0);
            if (stop_ || got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
            if (got < 0) continue;
            in.append(buf, static_cast<size_t>(got));
            for (size_t nul; (nul = in.find('\0')) != std::string::npos; in.erase(0, nul + 1)) {
                std::string frame = in.substr(0, nul);
                std::smatch r;
                std::string receipt = std::regex_search(frame, r, std::regex("\nreceipt:([^\n]*)")) ? r[1].str() : "";
                if (frame.rfind("CONNECT\n", 0) == 0) {
                    std::lock_guard lock(mutex_);
                    connect_ = frame;
                    say(c, "CONNECTED\nversion:1.2\nheart-beat:200,0\n\n");
                } else if (n == 1) {
                    continue;   // silent: no receipt, no heart-beat
                } else if (n >= 3 && frame.rfind("SEND\n", 0) == 0 && frame.find("\n\nrefuse") != std::string::npos) {
                    say(c, "ERROR\nmessage:Usage Manager Memory Limit reached\nreceipt-id:" + receipt + "\n\n");
                    return;
                } else if (!receipt.empty()) {
                    say(c, "RECEIPT\nreceipt-id:" + receipt + "\n\n");
                    if (n == 2 && frame.rfind("SEND\n", 0) == 0 && frame.find("\ntransaction:") != std::string::npos)
                        return;   // the broker restarts
                }
            }
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string connect_;
    std::thread thread_;
};

// Answers CONNECT, then floods the client: bare newlines (heart-beats without end), or one
// MESSAGE frame whose body never ends. Receipts never come.
class FloodingBroker {
public:
    enum Mode { Beats, EndlessBody };
    explicit FloodingBroker(Mode mode) : mode_(mode) {
        fd_ = peers::listenOnLoopback(port);
        thread_ = std::thread([this] { run(); });
    }
    ~FloodingBroker() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port = 0;

private:
    void run() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string in;
        char buf[4096];
        while (in.find('\0') == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return (void)::close(c);
            in.append(buf, static_cast<size_t>(n));
        }
        std::string out = "CONNECTED\nversion:1.2\n\n";
        out += '\0';
        if (mode_ == EndlessBody) out += "MESSAGE\nsubscription:s1\nmessage-id:m1\n\n";
        const std::string flood(65536, mode_ == Beats ? '\n' : 'x');
        while (!stop_ && ::send(c, out.data(), out.size(), MSG_NOSIGNAL) >= 0) out = flood;
        ::close(c);
    }
    Mode mode_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The peak of this process's resident memory from now on, in bytes (the kernel's high-water
// mark, reset here).
struct PeakMemory {
    PeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
    static long long kb(const char* field) {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
        return 0;
    }
    long long start = kb("VmRSS:");
    long long growth() const { return (kb("VmHWM:") - start) * 1024; }
};

class QueueBrokerLinkTest : public QueueTest {};

TEST_F(QueueBrokerLinkTest, TheFirstLostConnectionEndsTheHandlesWorkAndANewHandleConnectsAgain) {
    useBackend(Backend::Store);   // a scratch store folder for the attributes
    ScriptedBroker broker;
    qelhost::setConfigValue(qelqueue::kBrokerConfig, "stomp://127.0.0.1:" + std::to_string(broker.port));
    const std::string path = uniqueName("QM1/LINK");
    int32_t out = open(path, kQueueOpenPut);
    ASSERT_NE(out, 0);
    // The client asks for heart-beats and promises none.
    EXPECT_NE(broker.connectFrame().find("\nheart-beat:0,"), std::string::npos);
    EXPECT_EQ(broker.connectFrame().find("\nheart-beat:0,0"), std::string::npos);

    // The silent broker is noticed by its missing beats, well before the 30 s receipt wait.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(put(out, 100108, "c", "one"), VX_E_QUEUE_BROKER);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(qelhost::statusText(VX_E_QUEUE_BROKER).find("heart-beat"), std::string::npos)
        << qelhost::statusText(VX_E_QUEUE_BROKER);

    // The handle's later calls answer the same at once, without connecting again.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(put(out, 100108, "c", "two"), VX_E_QUEUE_BROKER);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_NE(qelhost::statusText(VX_E_QUEUE_BROKER).find("heart-beat"), std::string::npos);
    EXPECT_EQ(broker.accepted, 1);
    EXPECT_EQ(vxQueueClose(out, 0), VX_E_QUEUE_BROKER);

    // A new handle connects again.
    out = open(path, kQueueOpenPut);
    EXPECT_EQ(put(out, 100108, "c", "two"), 0u);
    EXPECT_EQ(broker.accepted, 2);

    // A transaction whose connection went away cannot commit; the next put connects again.
    int32_t txn = 0;
    ASSERT_EQ(vxQueueBeginTxn(&txn, 0), 0u);
    EXPECT_EQ(put(out, 100108, "c", "in txn", txn), 0u);
    while (broker.ended < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(vxQueueCommit(txn), VX_E_QUEUE_BROKER);
    EXPECT_NE(qelhost::statusText(VX_E_QUEUE_BROKER).find("lost inside the transaction"), std::string::npos)
        << qelhost::statusText(VX_E_QUEUE_BROKER);
    EXPECT_EQ(vxQueueEndTxn(txn), 0u);
    EXPECT_EQ(put(out, 100108, "c", "three"), 0u);

    // The broker's ERROR text is shown.
    EXPECT_EQ(put(out, 100108, "c", "refuse"), VX_E_QUEUE_BROKER);
    EXPECT_NE(qelhost::statusText(VX_E_QUEUE_BROKER).find("Usage Manager Memory Limit reached"), std::string::npos)
        << qelhost::statusText(VX_E_QUEUE_BROKER);
    vxQueueClose(out, 0);
}

// One limit per request from when it was sent, however many bytes keep coming; beats dropped as
// they are read; a frame body bounded by what the client awaits; a connect bounded too.
TEST_F(QueueBrokerLinkTest, ABrokerThatFloodsOrNeverTakesTheConnectionIsCutOffInTimeAndMemory) {
    useBackend(Backend::Store);
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "1");
    const std::string path = uniqueName("QM1/FLOOD");
    for (auto mode : {FloodingBroker::Beats, FloodingBroker::EndlessBody}) {
        SCOPED_TRACE(mode == FloodingBroker::Beats ? "beats" : "endless body");
        FloodingBroker broker(mode);
        qelhost::setConfigValue(qelqueue::kBrokerConfig, "stomp://127.0.0.1:" + std::to_string(broker.port));
        PeakMemory peak;
        const auto start = std::chrono::steady_clock::now();
        int32_t q = open(path, kQueueOpenPut);
        EXPECT_EQ(put(q, 100108, "c", "one"), VX_E_QUEUE_BROKER);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_LT(peak.growth(), 48ll << 20);
        vxQueueClose(q, 0);
        qelhost::setConfigValue(qelqueue::kBrokerConfig, "");
    }
    // A listener whose accept queue is full never answers a connect.
    int port = 0;
    const int listener = peers::listenOnLoopback(port);
    ::listen(listener, 0);
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = peers::loopbackAddress(port);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued.push_back(c);
    }
    qelhost::setConfigValue(qelqueue::kBrokerConfig, "stomp://127.0.0.1:" + std::to_string(port));
    const auto start = std::chrono::steady_clock::now();
    int32_t conn = 0;
    EXPECT_EQ(vxQueueConnect(&conn, "MQSERIES", 8, 1), VX_E_QUEUE_BROKER);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_NE(qelhost::statusText(VX_E_QUEUE_BROKER).find("within 1 s"), std::string::npos)
        << qelhost::statusText(VX_E_QUEUE_BROKER);
    for (int c : queued) ::close(c);
    ::close(listener);
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "");
}

}  // namespace
