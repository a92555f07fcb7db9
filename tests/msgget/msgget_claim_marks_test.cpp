// A claim whose answer was lost is settled by what lasts: the marks beside the queue, read once the
// broker has closed the connection the claim went out on. A broker restarted between the claim's
// COMMIT and its receipt keeps the mark with the package; a COMMIT held on a connection the broker
// keeps open is waited for, and while it may still land, `queue clean` keeps the package. Never
// "another reader took the package" with the package lost. The readers read each package before
// they delete it, as a reader does.
#include <cstdlib>
#include <memory>
#include <thread>
#include "host/queue/broker_marks.h"
#include "tests/msgget/msgget_fixture.h"
#include "tests/msgqueue/stomp_proxy.h"

using namespace qtest;

namespace {

// A persistent test broker of the test's own, which the test restarts.
struct OwnBroker {
    std::string dir = peers::tempDir("qel-own-broker");
    int port = 0;
    static std::string script() { return std::string(QEL_SOURCE_DIR) + "/tests/peers/activemq.sh"; }
    OwnBroker() {
        if (std::system(("QEL_TEST_BROKER_PERSISTENT=1 " + script() + " start '" + dir + "'").c_str()) == 0)
            port = brokerPortIn(dir + "/broker.env");
    }
    bool restart(bool kill) {
        return std::system((script() + " restart '" + dir + "'" + (kill ? " kill" : "")).c_str()) == 0;
    }
    ~OwnBroker() {
        if (std::system((script() + " stop '" + dir + "'").c_str()) == 0) std::filesystem::remove_all(dir);
    }
};

bool claimCommit(const qelqueue::stomp::Frame& f) {
    const std::string* txn = f.header("transaction");
    return f.command == "COMMIT" && txn && txn->rfind("qel-claim-", 0) == 0;
}
// The claim mark's SEND: the frame after the claim's acknowledgement, in its transaction.
bool claimMark(const qelqueue::stomp::Frame& f) {
    const std::string* txn = f.header("transaction");
    return f.command == "SEND" && txn && txn->rfind("qel-claim-", 0) == 0;
}

class MsggetClaimMarksTest : public MsggetFixture {
protected:
    // The marks beside the queue at path, on the broker at url.
    std::vector<qelqueue::broker::Mark> marks(const std::string& path, const std::string& url) {
        qelqueue::QueueName q;
        EXPECT_TRUE(qelqueue::splitQueuePath(path, q));
        qelqueue::broker::Connection c;
        std::vector<qelqueue::broker::Mark> out;
        EXPECT_EQ(c.open(url, "", ""), 0u);
        EXPECT_EQ(qelqueue::broker::readMarks(c, qelqueue::broker::destinationOf(q), "", out), 0u);
        return out;
    }
    // A package of two entries, published and opened; its entries read back as a reader does.
    PackageHandle* publishedAndRead(const std::string& path) {
        PackageSpec pkg;
        pkg.entries = {file(ENTRY_TEXT_FILE, "a.txt", "alpha\n"), file(ENTRY_TEXT_FILE, "b.txt", "beta\n")};
        publish(path, pkg);
        auto packages = openAll(path);
        EXPECT_EQ(packages.size(), 1u);
        if (packages.size() != 1) return nullptr;
        const std::string target = (fs::path(dir_) / "read.txt").string();
        EXPECT_EQ(ops_.retrieveFile(ops_.instance, entry(packages[0], 1), static_cast<int32_t>(target.size()),
                                    target.data(), kTargetPath),
                  0u);
        EXPECT_EQ(slurp(target), "beta\n");
        return unlink(packages[0]);
    }
};

// The claim's COMMIT reaches the broker, the connection is cut before its receipt, and the broker
// is restarted (stopped, then killed) before the reader connects again: the look finds the claim
// mark this reader committed, so the removal goes on and the package is delivered once, every
// message and mark of it gone.
TEST_P(MsggetClaimMarksTest, ABrokerRestartBetweenAClaimsCommitAndItsReceiptDeliversThePackageOnce) {
    OwnBroker broker;
    ASSERT_NE(broker.port, 0) << "the persistent test broker did not start";
    StompProxy proxy(broker.port);
    qelhost::setConfigValue(qelqueue::kBrokerConfig, proxy.url());
    // Long enough for a restart on a loaded machine.
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "120");
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "stopped");
        const std::string path = newQueue();
        PackageHandle* p = publishedAndRead(path);
        ASSERT_TRUE(p);
        bool restarted = false, ok = false;
        proxy.cutAfter(claimCommit);
        proxy.holdBefore([&](const qelqueue::stomp::Frame& f) {
            if (restarted || !proxy.cut() || f.command != "CONNECT") return;
            restarted = true;
            ok = broker.restart(kill);
        });
        host().clearIssuedMessages();
        const StatusCode st = ops_.deletePackage(ops_.instance, p, nullptr, nullptr);
        proxy.holdBefore(nullptr);
        proxy.cutAfter(nullptr);
        ASSERT_TRUE(restarted && ok) << "the broker was not restarted";
        EXPECT_EQ(st, 0u) << qelhost::statusText(st);
        EXPECT_EQ(settledMessages(path), 0u);
        EXPECT_TRUE(marks(path, proxy.url()).empty());
    }
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "");
}

// The claim's acknowledgement reaches the broker; its mark and COMMIT are held on a connection the
// broker keeps open, past the reader's look (2 s for the receipt, 2 s for the look). The reader
// never says another reader took the package: within its wait the old connection stays open, so
// the outcome is unknown; meanwhile the end message is hidden inside the open transaction, and
// `queue clean` (its remnant age 1 s) keeps the package for what the intent mark says. Once the
// late COMMIT has landed and that connection is closed, clean removes the rest and every mark.
// Held a shorter while (1 s past the receipt's wait), the look waits for the late COMMIT and the
// removal goes on: delivered once.
TEST_P(MsggetClaimMarksTest, ALateClaimCommitIsWaitedForOrKeptFromCleanNeverTakenForAnotherReaders) {
    const std::string direct = "stomp://127.0.0.1:" + std::to_string(brokerPort());
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "2");
    for (const int heldMs : {3000, 15000}) {
        SCOPED_TRACE(heldMs);
        auto proxy = std::make_unique<StompProxy>(brokerPort());
        qelhost::setConfigValue(qelqueue::kBrokerConfig, proxy->url());
        const std::string path = newQueue();
        PackageHandle* p = publishedAndRead(path);
        ASSERT_TRUE(p);
        const size_t all = messages(path);
        proxy->delayFrom(claimMark, heldMs);
        host().clearIssuedMessages();
        const StatusCode st = ops_.deletePackage(ops_.instance, p, nullptr, nullptr);
        EXPECT_NE(st, PUB_E_QUEUE_TAKEN);
        EXPECT_TRUE(st == 0 || st == VX_E_QUEUE_OUTCOME_UNKNOWN) << std::hex << st;
        qelhost::setConfigValue(qelqueue::kBrokerConfig, direct);
        qelhost::setConfigValue(qelqueue::kBrokerRemnantAgeConfig, "1");
        if (st == VX_E_QUEUE_OUTCOME_UNKNOWN && heldMs > 10000) {
            EXPECT_NE(qelhost::statusText(st).find("may still be carried out"), std::string::npos)
                << qelhost::statusText(st);
            // Still held: the claim is undecided, and clean keeps the package for its marks.
            qelqueue::CleanResult r;
            ASSERT_EQ(qelqueue::cleanQueue(path, r), 0u);
            EXPECT_EQ(r.removed, 0);
            EXPECT_EQ(r.kept, static_cast<int64_t>(all - 1));
            EXPECT_NE(r.keptWhy.find("claim marks"), std::string::npos) << r.keptWhy;
            EXPECT_EQ(messages(path), all - 1);   // its end message inside the open transaction
        }
        proxy.reset();   // waits for the late frames
        auto landed = [&] {
            for (const auto& m : marks(path, direct))
                if (m.kind == qelqueue::broker::MarkKind::Claim) return true;
            return messages(path) == 0;
        };
        for (int i = 0; i < 100 && !landed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        qelqueue::CleanResult r;
        ASSERT_EQ(qelqueue::cleanQueue(path, r), 0u);
        EXPECT_EQ(messages(path), 0u);
        EXPECT_TRUE(marks(path, direct).empty());
        qelhost::setConfigValue(qelqueue::kBrokerRemnantAgeConfig, "");
    }
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "");
}

INSTANTIATE_TEST_SUITE_P(Backends, MsggetClaimMarksTest, ::testing::Values(Backend::Broker), backendName);

}  // namespace
