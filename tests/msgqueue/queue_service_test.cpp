// The host queue service, the same tests on the embedded store and on the ActiveMQ broker.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <set>
#include <thread>
#include "tests/msgqueue/queue_test_support.h"

using namespace qtest;

namespace {

// Runs on the backend its parameter names: the instantiation below passes Store and Broker, so
// every TEST_P here is run twice and its expectations must hold for both.
class QueueServiceTest : public QueueTest, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        QueueTest::SetUp();
        useBackend(GetParam());
    }
};

// Builds a 20-byte correlation id: sixteen fill bytes, then the sequence as four bytes, high byte
// first. id20('a', 1) is sixteen 'a' followed by 00 00 00 01. Just the last byte is filled from
// seq, so a value above 255 would lose its upper bits. The braced list keeps the zero bytes, where
// a plain literal would end at the first one.
std::string id20(char fill, int seq) {
    std::string s(16, fill);
    s += std::string{0, 0, 0, static_cast<char>(seq)};
    return s;
}

// Puts five messages with types and correlation ids interleaved, so that a get which ignored a
// selection would return a neighbour. The gets that follow share one browse handle and depend on
// its position: one without POSITIONFIRST goes on from where the get before it stopped.
TEST_P(QueueServiceTest, BrowseSelectsByTypeCorrelationAndMessageIdWithACursorPerHandle) {
    std::string path = newQueue();
    int32_t out = open(path, kQueueOpenPut);
    // The explicit length of 5 keeps the NUL and the 'x' behind it; without it the body would end
    // at "one" and a cut at the NUL would go unnoticed.
    ASSERT_EQ(put(out, 100108, id20('a', 1), std::string("one\0x", 5)), 0u);
    ASSERT_EQ(put(out, 100100, "base", "header-1"), 0u);
    ASSERT_EQ(put(out, 100108, id20('a', 0), "count"), 0u);
    ASSERT_EQ(put(out, 100100, "other", "header-2"), 0u);
    ASSERT_EQ(put(out, 100200, id20('p', 0), ""), 0u);

    int32_t in = open(path, kQueueOpenBrowse);
    // Headers one after the other: the first get starts at the queue's start, later ones go on.
    Prop type("MSGTYPE", 100100), correl("CORRELATIONID", "", kQueuePropBytes), msgid("MSGID", "", kQueuePropBytes),
        first("OPTIONS", "POSITIONFIRST", kQueuePropString);
    // The empty correl and msgid restrict nothing here; they are in the chain to receive the ids
    // of the message found.
    EXPECT_EQ(get(in, chain({&type, &correl, &msgid, &first})), "header-1");
    EXPECT_EQ(correl.returnedBytes(), "base");
    EXPECT_EQ(type.p.returnedNumber, 100100.0);
    std::string firstId = msgid.returnedBytes();
    EXPECT_FALSE(firstId.empty());
    // What came back does not turn into a selection: correl has returned "base", yet the same
    // chain now finds the message put under "other". With POSITIONFIRST left out, the get goes on
    // behind header-1.
    EXPECT_EQ(get(in, chain({&type, &correl, &msgid})), "header-2");
    // Both headers are still on the queue, but the cursor stands behind the second one, so nothing
    // is left to find.
    EXPECT_EQ(get(in, chain({&type, &correl, &msgid})), "<none>");

    // Re-position by message id, then by a string correlation id padded with NULs to 20 bytes.
    msgid.set(firstId);
    EXPECT_EQ(get(in, chain({&type, &first, &msgid})), "header-1");
    // Cleared because firstId would still ask for header-1, while the correlation id set next
    // belongs to header-2; no message has both.
    msgid.set("");
    correl.set(std::string("other") + std::string(15, '\0'));
    // The property was built as bytes, so its kind is switched by hand. As a string, "other" plus
    // 15 NULs must match the five bytes that were put.
    correl.p.kind = kQueuePropString;
    EXPECT_EQ(get(in, chain({&type, &correl, &first})), "header-2");

    // An entry's messages by correlation id with the sequence set; the browse leaves them there.
    Prop any("MSGTYPE", 100108), seq("CORRELATIONID", id20('a', 1), kQueuePropBytes);
    for (int round = 0; round < 2; ++round) EXPECT_EQ(get(in, chain({&any, &seq, &first})), std::string("one\0x", 5));
    seq.set(id20('a', 0));
    EXPECT_EQ(get(in, chain({&any, &seq, &first})), "count");
    seq.set(id20('a', 7));
    EXPECT_EQ(get(in, chain({&any, &seq, &first})), "<none>");
    // An empty body comes back as an empty body.
    Prop end("MSGTYPE", 100200);
    EXPECT_EQ(get(in, chain({&end, &first})), "");

    EXPECT_EQ(vxQueueClose(in, 0), 0u);
    EXPECT_EQ(vxQueueClose(out, 0), 0u);
}

// The puts go through a handle opened on the connection that owns the transaction, while the
// browse handle is opened without that connection and so looks at the queue from outside. The
// queue must be defined transactional, which the inquiry confirms first.
TEST_P(QueueServiceTest, TransactionPutsStayInvisibleUntilCommitAndVanishOnBackOut) {
    std::string path = newQueue(true);
    int32_t conn = 0;
    ASSERT_EQ(vxQueueConnect(&conn, "MQSERIES", 8, 1), 0u);
    int32_t out = open(path, kQueueOpenPut, conn);
    int32_t a1 = 0, attrs = -1, a3 = 0;
    ASSERT_EQ(vxQueueInquire(out, &a1, &attrs, &a3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
              0u);
    EXPECT_EQ(attrs & kQueueAttrTransactional, kQueueAttrTransactional);

    int32_t txn = 0;
    ASSERT_EQ(vxQueueBeginTxn(&txn, conn), 0u);
    ASSERT_EQ(put(out, 100108, id20('t', 1), "kept", txn), 0u);
    ASSERT_EQ(put(out, 100108, id20('t', 2), "kept too", txn), 0u);
    int32_t in = open(path, kQueueOpenBrowse);
    Prop first("OPTIONS", "POSITIONFIRST", kQueuePropString);
    EXPECT_EQ(get(in, chain({&first})), "<none>");
    ASSERT_EQ(vxQueueCommit(txn), 0u);
    // Commit and back-out settle the messages; ending the transaction is a separate call made
    // after either one, and it is what makes the handle invalid.
    ASSERT_EQ(vxQueueEndTxn(txn), 0u);
    EXPECT_EQ(get(in, chain({&first})), "kept");

    int32_t txn2 = 0;
    ASSERT_EQ(vxQueueBeginTxn(&txn2, conn), 0u);
    ASSERT_EQ(put(out, 100100, "gone", "dropped", txn2), 0u);
    ASSERT_EQ(vxQueueBackOut(txn2), 0u);
    ASSERT_EQ(vxQueueEndTxn(txn2), 0u);
    // The two committed messages have type 100108, so a get for 100100 can find nothing but the
    // message that was backed out.
    Prop header("MSGTYPE", 100100);
    EXPECT_EQ(get(in, chain({&header, &first})), "<none>");
    // A transaction handle ends once.
    EXPECT_EQ(vxQueueCommit(txn2), VX_E_QUEUE_HANDLE);
    vxQueueClose(in, 0);
    vxQueueClose(out, 0);
    EXPECT_EQ(vxQueueDisconnect(conn), 0u);
}

// Twelve messages, m0 to m11: m0 goes to the NOBODY removal, and two threads, each on its own
// connection, then empty the queue. Between them they must hold the remaining eleven, none missing
// and none taken twice.
TEST_P(QueueServiceTest, RemovalTakesEachMessageOnceAmongCompetingReaders) {
    std::string path = newQueue();
    int32_t out = open(path, kQueueOpenPut);
    const int kCount = 12;
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(put(out, 100109, id20('r', i), "m" + std::to_string(i)), 0u);
    // Closed while all it put is there (a broker's close looks for the last message it put).
    EXPECT_EQ(vxQueueClose(out, 0), 0u);

    // NOBODY removes without handing out the body.
    int32_t rm = open(path, kQueueOpenRemove);
    Prop c("CORRELATIONID", id20('r', 0), kQueuePropBytes), nobody("OPTIONS", "POSITIONFIRST,NOBODY", kQueuePropString);
    EXPECT_EQ(get(rm, chain({&c, &nobody})), "<nobody>");
    EXPECT_EQ(get(rm, chain({&c, &nobody})), "<none>");

    std::mutex mutex;
    // A multiset, because a set would swallow a message handed to both readers.
    std::multiset<std::string> taken;
    // An ASSERT in here leaves just this lambda, and so ends its own thread, not the test; the
    // counts after the joins then show what was not taken.
    auto reader = [&] {
        int32_t conn = 0;
        ASSERT_EQ(vxQueueConnect(&conn, "MSMQ", 4, 0), 0u);
        int32_t q = open(path, kQueueOpenRemove, conn);
        Prop first("OPTIONS", "POSITIONFIRST", kQueuePropString);
        for (;;) {
            // The get stays outside the lock so that the two readers really compete; the mutex
            // guards nothing but the shared multiset.
            std::string body = get(q, chain({&first}));
            if (body == "<none>") break;
            std::lock_guard lock(mutex);
            taken.insert(body);
        }
        vxQueueClose(q, 0);
        vxQueueDisconnect(conn);
    };
    std::thread t1(reader), t2(reader);
    t1.join();
    t2.join();
    // The size and the single count of each name work together: eleven entries with m1 to m11 once
    // each leave no room for a duplicate or for m0.
    EXPECT_EQ(taken.size(), static_cast<size_t>(kCount - 1));
    for (int i = 1; i < kCount; ++i) EXPECT_EQ(taken.count("m" + std::to_string(i)), 1u) << i;
    vxQueueClose(rm, 0);
}

// Removals from two queues on one connection, both handles open: each message comes off its own
// queue (the two queues hold messages of the same type and correlation id, as one publish to both
// leaves them), and what the first removal held of its queue's head is there for another reader.
TEST_P(QueueServiceTest, RemovalsFromTwoQueuesOnOneConnectionTakeEachFromItsOwnQueue) {
    const std::string a = newQueue(), b = newQueue();
    for (const std::string& path : {a, b}) {
        int32_t out = open(path, kQueueOpenPut);
        // The body carries the path because type and correlation id are the same in both queues;
        // it alone tells which queue a message came from.
        ASSERT_EQ(put(out, 100109, id20('x', 0), "x of " + path), 0u);
        ASSERT_EQ(put(out, 100109, id20('y', 0), "y of " + path), 0u);
        EXPECT_EQ(vxQueueClose(out, 0), 0u);
    }
    Prop x("CORRELATIONID", id20('x', 0), kQueuePropBytes), y("CORRELATIONID", id20('y', 0), kQueuePropBytes),
        first("OPTIONS", "POSITIONFIRST", kQueuePropString);
    int32_t fromA = open(a, kQueueOpenRemove), fromB = open(b, kQueueOpenRemove);
    EXPECT_EQ(get(fromA, chain({&x, &first})), "x of " + a);
    // In b the wanted message lies second, behind x, so this removal has to pass over the head and
    // leave it in place; the browse at the end finds it there.
    EXPECT_EQ(get(fromB, chain({&y, &first})), "y of " + b);
    int32_t conn = 0;
    ASSERT_EQ(vxQueueConnect(&conn, "MSMQ", 4, 0), 0u);
    int32_t other = open(a, kQueueOpenRemove, conn);
    EXPECT_EQ(get(other, chain({&y, &first})), "y of " + a);
    for (int32_t q : {fromA, fromB, other}) EXPECT_EQ(vxQueueClose(q, 0), 0u);
    EXPECT_EQ(vxQueueDisconnect(conn), 0u);
    std::vector<qelqueue::Message> left;
    ASSERT_EQ(qelqueue::browseQueue(a, left), 0u);
    EXPECT_TRUE(left.empty());
    ASSERT_EQ(qelqueue::browseQueue(b, left), 0u);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].body, "x of " + b);
}

TEST_P(QueueServiceTest, ClearStatusesForBadPathsHandlesModesAndLongBodies) {
    // The maximum length is set to 64, and the bound is inclusive: a body of 64 bytes is accepted
    // below, one of 65 is refused.
    std::string path = newQueue(false, 64);
    int32_t q = 0;
    EXPECT_EQ(vxQueueOpen(&q, 0, "", 0, kQueueOpenPut, nullptr), VX_E_QUEUE_EMPTY_PATH);
    // A manager with nothing behind the slash counts as an empty path, just like the empty string.
    EXPECT_EQ(vxQueueOpen(&q, 0, "QM1/", 4, kQueueOpenPut, nullptr), VX_E_QUEUE_EMPTY_PATH);
    EXPECT_EQ(vxQueueOpen(&q, 0, path.data(), static_cast<int32_t>(path.size()), 5, nullptr), VX_E_QUEUE_MODE);
    EXPECT_EQ(vxQueueOpen(&q, 4711, path.data(), static_cast<int32_t>(path.size()), kQueueOpenPut, nullptr),
              VX_E_QUEUE_HANDLE);
    // None of the four refused opens may have written a handle.
    EXPECT_EQ(q, 0);
    int32_t out = open(path, kQueueOpenPut);
    EXPECT_EQ(put(out, 1, "c", std::string(64, 'x')), 0u);
    EXPECT_EQ(put(out, 1, "c", std::string(65, 'x')), VX_E_QUEUE_TOO_LONG);
    EXPECT_EQ(put(out, 1, std::string(257, 'c'), "x"), VX_E_QUEUE_PROPERTY);
    // A put handle cannot get, a browse handle cannot put.
    int32_t result = 0;
    QueueMessage* m = nullptr;
    EXPECT_EQ(vxQueueGet(out, &result, nullptr, nullptr, &m), VX_E_QUEUE_MODE);
    int32_t in = open(path, kQueueOpenBrowse);
    EXPECT_EQ(put(in, 1, "c", "x"), VX_E_QUEUE_MODE);
    Prop bad("OPTIONS", "POSITIONLAST", kQueuePropString);
    EXPECT_EQ(vxQueueGet(in, &result, nullptr, chain({&bad}), &m), VX_E_QUEUE_PROPERTY);
    EXPECT_EQ(vxQueueClose(in, 0), 0u);
    EXPECT_EQ(vxQueueClose(in, 0), VX_E_QUEUE_HANDLE);
    // The same put gave the mode status while the handle was open. After the close it gives the
    // handle status, so the handle is looked up before its mode is judged.
    EXPECT_EQ(put(in, 1, "c", "x"), VX_E_QUEUE_HANDLE);
    vxQueueClose(out, 0);
}

// A message keeps the representation it was written in; "CONVERSION_REQ" returns the sender's three
// words and says whether they differ from this session's form. A put stores the session's form.
TEST_P(QueueServiceTest, RepresentationTravelsWithTheMessageAndComesBackOnConversionRequest) {
    std::string path = newQueue(false, qelqueue::kDefaultMaxLength, true);
    int32_t out = open(path, kQueueOpenPut);
    ASSERT_EQ(put(out, 100100, "a", "native"), 0u);
    ASSERT_EQ(put(out, 100100, "b", "to-convert"), 0u);
    const qelqueue::Representation bigLatin1{2, kEncodingLatin1, 7};
    // Returning nullopt leaves a message in its old form and out of the count, hence 1 for two
    // messages. The added "!" proves that the later get reads the rewritten body. Both kinds of
    // rewrite keep the order, so "native" still comes first.
    int n = rewriteMessages(path, bigLatin1, [](double, const std::string& correl, const std::string& body) {
        return correl == "b" ? std::optional<std::string>(body + "!") : std::nullopt;
    });
    ASSERT_EQ(n, 1);

    int32_t in = open(path, kQueueOpenBrowse);
    int32_t a1 = 0, attrs = 0;
    ASSERT_EQ(vxQueueInquire(in, &a1, &attrs, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
              0u);
    EXPECT_EQ(attrs & kQueueAttrConversion, kQueueAttrConversion);
    Prop type("MSGTYPE", 100100), conv("OPTIONS", "CONVERSION_REQ", kQueuePropString);
    // Reads the three words the latest get left in conv, so it must be called before the next get
    // on that property. They are copied out with memcpy, which needs no alignment of the returned
    // buffer.
    auto words = [&] {
        int32_t w[3];
        std::memcpy(w, conv.p.returned, sizeof w);
        return std::vector<int32_t>(w, w + 3);
    };
    EXPECT_EQ(get(in, chain({&type, &conv})), "native");
    EXPECT_EQ(conv.p.conversionNeeded, 0);
    EXPECT_EQ(words(), (std::vector<int32_t>{1, 0, 0}));
    EXPECT_EQ(get(in, chain({&type, &conv})), "to-convert!");
    EXPECT_EQ(conv.p.conversionNeeded, 1);
    EXPECT_EQ(words(), (std::vector<int32_t>{2, kEncodingLatin1, 7}));
    EXPECT_EQ(qelqueue::unpackRepresentation(static_cast<int64_t>(conv.p.senderRepresentation)), bigLatin1);
    // The value earlier stores wrote for every message reads as little-endian UTF-8.
    EXPECT_EQ(qelqueue::unpackRepresentation(1), (qelqueue::Representation{1, 0, 0}));
    EXPECT_EQ(vxQueueClose(in, 0), 0u);
    EXPECT_EQ(vxQueueClose(out, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, QueueServiceTest, ::testing::Values(Backend::Store, Backend::Broker), backendName);

// Fixed to the embedded store, for tests that look into or alter the manager's .qdb file, share it
// between processes, or replace the broker setting themselves.
class QueueStoreTest : public QueueTest {
protected:
    void SetUp() override {
        QueueTest::SetUp();
        useBackend(Backend::Store);
    }
};

TEST_F(QueueStoreTest, UnknownQueueIsRefusedAndQueuesPersistInTheirManagerFile) {
    int32_t q = 0;
    EXPECT_EQ(vxQueueOpen(&q, 0, "QM9/NOPE", 8, kQueueOpenPut, nullptr), VX_E_QUEUE_UNKNOWN);
    std::string path = newQueue(true);
    std::vector<std::pair<std::string, qelqueue::QueueAttributes>> list;
    ASSERT_EQ(qelqueue::listQueues("QM1", list), 0u);
    ASSERT_EQ(list.size(), 1u);
    // Listing one named manager gives queue names without the manager, so the prefix is put back
    // before comparing with the full path.
    EXPECT_EQ("QM1/" + list[0].first, path);
    EXPECT_TRUE(list[0].second.transactional);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/QM1.qdb"));
}

TEST_F(QueueStoreTest, AnUnreachableOrMisnamedBrokerIsAClearStatus) {
    int32_t conn = 0;
    for (std::string broker : {"stomp://127.0.0.1:" + std::to_string(peers::freePort()), std::string("amqp://h:1"),
                               std::string("stomp://127.0.0.1:notaport"), std::string("127.0.0.1:61613")}) {
        // Replaces the setting the fixture made; a broker value that is not empty sends the
        // connect to a broker instead of the store.
        qelhost::setConfigValue(qelqueue::kBrokerConfig, broker);
        EXPECT_EQ(vxQueueConnect(&conn, "MQSERIES", 8, 1), VX_E_QUEUE_BROKER) << broker;
        EXPECT_EQ(conn, 0);
        // A setting of another form says which form it must have.
        const bool formed = broker.find("notaport") == std::string::npos && broker.rfind("stomp://", 0) == 0;
        EXPECT_EQ(qelhost::statusText(VX_E_QUEUE_BROKER).find("stomp://HOST:PORT") == std::string::npos, formed)
            << qelhost::statusText(VX_E_QUEUE_BROKER);
    }
}

TEST_F(QueueStoreTest, PutsFromAnotherProcessArriveWhole) {
    std::string path = newQueue();
    // Each process opens the connection it puts through after the fork, since an SQLite connection
    // must not be carried across one.
    pid_t child = ::fork();
    if (child == 0) {
        int32_t conn = 0, q = 0;
        // A failed ASSERT in the child would be recorded in the child's copy of the test state and
        // be lost to the parent, so failures are gathered in ok and reported through the exit
        // status.
        bool ok = vxQueueConnect(&conn, "MQSERIES", 8, 1) == 0 &&
                  vxQueueOpen(&q, conn, path.data(), static_cast<int32_t>(path.size()), kQueueOpenPut, nullptr) == 0;
        for (int i = 0; ok && i < 40; ++i) ok = put(q, 2, "child", std::string(3000, 'c')) == 0;
        // Leaves at once, without destructors or exit handlers; otherwise the child would go on
        // through the parent's half of the test and the fixture's teardown.
        std::_Exit(ok ? 0 : 1);
    }
    int32_t out = 0, conn = 0;
    ASSERT_EQ(vxQueueConnect(&conn, "MQSERIES", 8, 1), 0u);
    out = open(path, kQueueOpenPut, conn);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(put(out, 1, "parent", std::string(3000, 'p')), 0u);
    int status = 0;
    // Waiting comes before the browse, so that the child's 40 puts are finished and the total of
    // 80 is certain.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<qelqueue::Message> all;
    ASSERT_EQ(qelqueue::browseQueue(path, all), 0u);
    ASSERT_EQ(all.size(), 80u);
    int fromChild = 0;
    // The two writers interleave in no fixed order, so each message is judged by its own
    // correlation id: its 3000 bytes must all be its writer's letter.
    for (const auto& m : all) {
        ASSERT_EQ(m.body.size(), 3000u);
        fromChild += m.correlation == "child";
        EXPECT_EQ(m.body, std::string(3000, m.correlation == "child" ? 'c' : 'p'));
    }
    EXPECT_EQ(fromChild, 40);
    vxQueueClose(out, 0);
    vxQueueDisconnect(conn);
}

// Each field the checksum covers, changed in the file under a stored message: the get that hands
// the message out refuses it by name, a removal takes nothing, and the untouched message after it
// still comes.
TEST_F(QueueStoreTest, AChangeToAnyChecksummedFieldIsRefused) {
    const struct {
        const char* field;
        bool transactional;   // its body then lies in table bodies
        const char* change;
    } rows[] = {
        {"message id", false, "msgid = randomblob(16)"},
        {"correlation id", false, "correl = CAST('fir' AS BLOB)"},
        {"type", false, "msgtype = msgtype + 1"},
        {"representation", false, "representation = representation + 256"},
        {"body", false, "body = substr(body, 2)"},
        {"body kept apart", true, "body = substr(body, 2)"},
    };
    // Each round defines a queue of its own, so the damaged message of one round is never met by
    // the next, though they share one file.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        const std::string path = newQueue(row.transactional);
        // The queue column holds the name without its manager, so substr(4) drops "QM1/". The cast
        // is needed because SQLite never treats a text value as equal to a blob.
        const std::string first = "queue = '" + path.substr(4) + "' AND correl = CAST('first' AS BLOB)";
        const std::string change = row.transactional ? std::string("UPDATE bodies SET ") + row.change +
                                                           " WHERE id = (SELECT body_id FROM messages WHERE " + first + ")"
                                                     : std::string("UPDATE messages SET ") + row.change + " WHERE " + first;
        int32_t conn = 0, txn = 0;
        ASSERT_EQ(vxQueueConnect(&conn, "MQSERIES", 8, 1), 0u);
        const int32_t out = open(path, kQueueOpenPut, conn);
        if (row.transactional) {
            ASSERT_EQ(vxQueueBeginTxn(&txn, conn), 0u);
        }
        ASSERT_EQ(put(out, 100108, "first", "payload one", txn), 0u);
        ASSERT_EQ(put(out, 100108, "second", "payload two", txn), 0u);
        if (row.transactional) {
            ASSERT_EQ(vxQueueCommit(txn), 0u);
        }
        sqlite3* db = nullptr;
        // A second connection straight to the file goes around the service, so the stored checksum
        // stays as it was while the field under it changes.
        ASSERT_EQ(sqlite3_open((dir_ + "/QM1.qdb").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, change.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // An update that matched no row would also return SQLITE_OK, and the gets below would then
        // meet an undamaged message.
        EXPECT_EQ(sqlite3_changes(db), 1);
        // Removal comes first on purpose: the browse after it must meet the same damaged message,
        // which shows that the refused removal left it on the queue.
        for (int32_t mode : {kQueueOpenRemove, kQueueOpenBrowse}) {
            const int32_t in = open(path, mode);
            int32_t result = 0, word = 0;
            QueueMessage* m = nullptr;
            EXPECT_EQ(vxQueueGet(in, &result, &word, nullptr, &m), VX_E_QUEUE_DAMAGED);
            EXPECT_NE(qelhost::statusText(VX_E_QUEUE_DAMAGED).find("does not match the checksum"), std::string::npos);
            EXPECT_EQ(m, nullptr);
            vxQueueClose(in, 0);
        }
        const int32_t in = open(path, kQueueOpenBrowse);
        // Selecting by correlation id gets past the damaged message, which still lies in front.
        Prop second("CORRELATIONID", "second", kQueuePropBytes);
        EXPECT_EQ(get(in, chain({&second})), "payload two");
        int stored = 0;
        sqlite3_exec(db, ("SELECT count(*) FROM messages WHERE queue = '" + path.substr(4) + "'").c_str(),
                     [](void* n, int, char** v, char**) {
            *static_cast<int*>(n) = std::atoi(v[0]);
            return 0;
        }, &stored, nullptr);
        EXPECT_EQ(stored, 2);
        sqlite3_close(db);
        vxQueueClose(in, 0);
        if (row.transactional) vxQueueEndTxn(txn);
        vxQueueClose(out, 0);
        vxQueueDisconnect(conn);
    }
}

}  // namespace
