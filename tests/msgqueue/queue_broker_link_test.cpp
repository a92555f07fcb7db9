// The broker connection's life: heart-beats, a broker that goes silent or away, connecting again
// for the next operation, transactions that cannot outlive their connection, and the broker's own
// error text in the status's message. The broker is a scripted STOMP peer on 127.0.0.1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include "tests/msgqueue/queue_test_support.h"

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
    std::atomic<int> ended{0};   // the number of the last connection that ended

private:
    void run() {
        for (int n = 1; !stop_; ++n) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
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

class QueueBrokerLinkTest : public QueueTest {};

TEST_F(QueueBrokerLinkTest, LostConnectionFailsTheOperationAndTheNextConnectsAgain) {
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

    // The next operation connects again.
    EXPECT_EQ(put(out, 100108, "c", "two"), 0u);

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

}  // namespace
