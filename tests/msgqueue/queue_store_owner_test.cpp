// What a publisher killed with SIGKILL leaves in the embedded store: its open transaction is
// backed out at the next open of a queue, while a live process's transaction stays; on a plain
// queue what its open put handle wrote stays visible until `clean` removes it (unless its last
// message ended a package, which stays), and nothing a live or a finished writer put is touched.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include "tests/msgqueue/queue_test_support.h"

using namespace qtest;

namespace {

class QueueStoreOwnerTest : public QueueTest {
protected:
    void SetUp() override {
        QueueTest::SetUp();
        useBackend(Backend::Store);
    }
    // A package header of no entries as a retrieval reads it (little-endian): marker, reserved
    // text, format version 1, package id, expiration and creation, four empty texts, the counts.
    static std::string emptyHeader() {
        auto i32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
        const std::string empty = i32(1) + std::string(1, '\0');
        return i32(1) + empty + i32(1) + std::string(20 + 2 * 28, '\0') + empty + empty + empty + empty + i32(0) + i32(0);
    }
    // A child process that puts n messages (under a transaction when txn) through its own
    // connection and then waits to be killed; returns once the puts are done, or -1.
    pid_t publisherThatHangs(const std::string& path, int n, bool txn, bool endsPackage = false) {
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            int32_t conn = 0, q = 0, t = 0;
            bool ok = vxQueueConnect(&conn, "MQSERIES", 8, 1) == 0 &&
                      vxQueueOpen(&q, conn, path.data(), static_cast<int32_t>(path.size()), kQueueOpenPut, nullptr) == 0 &&
                      (!txn || vxQueueBeginTxn(&t, conn) == 0);
            for (int i = 0; ok && i < n; ++i) ok = put(q, 100108, "dead", std::string(2000, 'd'), t) == 0;
            if (ok && endsPackage) ok = put(q, qelqueue::kPackageHeaderType, "whole", emptyHeader(), t) == 0;
            if (ok && endsPackage) ok = put(q, qelqueue::kPackageEndType, "whole", "", t) == 0;
            char c = ok ? 'y' : 'n';
            if (::write(ready[1], &c, 1) != 1) std::_Exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        const bool ok = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
        if (child > 0 && !ok) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            return -1;
        }
        return child;
    }
    static void killHard(pid_t child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    // One number from the manager file, read (or written) past the service.
    int64_t count(const std::string& sql) {
        sqlite3* db = nullptr;
        int64_t n = -1;
        if (sqlite3_open_v2((dir_ + "/QM1.qdb").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return n;
    }
    std::vector<qelqueue::Message> browse(const std::string& path) {
        std::vector<qelqueue::Message> all;
        EXPECT_EQ(qelqueue::browseQueue(path, all), 0u);
        return all;
    }
};

TEST_F(QueueStoreOwnerTest, AKilledPublishersTransactionEndsAtTheNextOpenALiveOneStays) {
    const std::string path = newQueue(true);
    // A transaction's puts are written a batch at a time: enough of them that rows are there.
    const int kPuts = 600;
    pid_t child = publisherThatHangs(path, kPuts, true);
    ASSERT_GT(child, 0);
    killHard(child);
    const int64_t written = count("SELECT count(*) FROM messages WHERE txn != 0");
    EXPECT_GT(written, 0);
    EXPECT_LE(written, kPuts);
    EXPECT_GT(count("SELECT count(*) FROM bodies"), 0);

    // This process's own transaction is open while the next open looks.
    int32_t conn = 0, txn = 0;
    ASSERT_EQ(vxQueueConnect(&conn, "MQSERIES", 8, 1), 0u);
    int32_t q = open(path, kQueueOpenPut, conn);
    ASSERT_EQ(vxQueueBeginTxn(&txn, conn), 0u);
    for (int i = 0; i < kPuts; ++i) ASSERT_EQ(put(q, 100108, "live", std::string(2000, 'l'), txn), 0u);
    int32_t b = open(path, kQueueOpenBrowse, conn);
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE txn != 0"), written);
    EXPECT_EQ(count("SELECT count(*) FROM bodies"), written);
    EXPECT_EQ(count("SELECT count(*) FROM owners"), 1);
    ASSERT_EQ(vxQueueCommit(txn), 0u);
    EXPECT_EQ(vxQueueEndTxn(txn), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM owners"), 0);
    EXPECT_EQ(browse(path).size(), static_cast<size_t>(kPuts));
    vxQueueClose(b, 0);
    vxQueueClose(q, 0);
    vxQueueDisconnect(conn);
}

// A publisher that has ended but is not yet reaped (a zombie) holds nothing any more: its
// transaction is backed out at the next open all the same.
TEST_F(QueueStoreOwnerTest, AKilledPublisherNotYetReapedCountsAsEnded) {
    const std::string path = newQueue(true);
    pid_t child = publisherThatHangs(path, 10, true);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);   // ended, not reaped
    EXPECT_EQ(count("SELECT count(*) FROM owners"), 1);
    int32_t q = open(path, kQueueOpenBrowse);
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE txn != 0"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM owners"), 0);
    vxQueueClose(q, 0);
    ::waitpid(child, nullptr, 0);
}

TEST_F(QueueStoreOwnerTest, CleanRemovesOnlyWhatAKilledPublisherPutToAPlainQueue) {
    const std::string path = newQueue(false);
    pid_t child = publisherThatHangs(path, 30, false);
    ASSERT_GT(child, 0);
    killHard(child);
    // One killed after its package's end message, before it closed the queue: its package (header
    // and end message) stays.
    pid_t whole = publisherThatHangs(path, 0, false, true);
    ASSERT_GT(whole, 0);
    killHard(whole);
    int32_t finished = open(path, kQueueOpenPut);
    ASSERT_EQ(put(finished, 100108, "done", "f"), 0u);
    ASSERT_EQ(vxQueueClose(finished, 0), 0u);
    int32_t live = open(path, kQueueOpenPut);
    ASSERT_EQ(put(live, 100108, "live", "l"), 0u);
    // A live publish's package header without its end message yet is no removal's remnant.
    ASSERT_EQ(put(live, qelqueue::kPackageHeaderType, "live", "h"), 0u);
    // An open alone keeps what a plain queue shows.
    EXPECT_EQ(browse(path).size(), 35u);
    // A transaction's row from a store that kept no owners.
    const std::string queue = path.substr(path.find('/') + 1);
    count("INSERT INTO messages(queue, msgid, correl, msgtype, representation, txn, body) VALUES('" + queue +
          "', x'00', x'00', 1, 1, 77, x'00') RETURNING 0");

    int64_t removed = -1;
    ASSERT_EQ(qelqueue::cleanQueue(path, removed), 0u);
    EXPECT_EQ(removed, 31);
    auto left = browse(path);
    ASSERT_EQ(left.size(), 5u);
    EXPECT_EQ(left[0].correlation, "whole");
    EXPECT_EQ(left[1].correlation, "whole");
    EXPECT_EQ(left[2].correlation, "done");
    EXPECT_EQ(left[3].correlation, "live");
    EXPECT_EQ(left[4].correlation, "live");
    ASSERT_EQ(vxQueueClose(live, 0), 0u);
    // Closed, its header without an end message is what a removal that did not finish leaves.
    ASSERT_EQ(qelqueue::cleanQueue(path, removed), 0u);
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(browse(path).size(), 3u);
    EXPECT_EQ(count("SELECT count(*) FROM writers"), 0);
}

}  // namespace
