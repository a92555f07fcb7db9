// Queue names reach only their own queue, on both backends: characters the broker reads as a
// wildcard, a composite list or a path separator stay part of the name. A browse of a whole queue
// goes through it once and hands each message on as it comes; an entry's messages read one after
// the other come back right and stay.
#include <set>
#include "tests/msgqueue/queue_test_support.h"

using namespace qtest;

namespace {

class QueueNamesTest : public QueueTest, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        QueueTest::SetUp();
        useBackend(GetParam());
    }
    std::vector<std::string> bodies(const std::string& path) {
        std::vector<qelqueue::Message> all;
        EXPECT_EQ(qelqueue::browseQueue(path, all), 0u) << path;
        std::vector<std::string> out;
        for (auto& m : all) out.push_back(m.body);
        return out;
    }
};

TEST_P(QueueNamesTest, WildcardListAndSeparatorCharactersNameOneQueueEach) {
    const std::string wc = uniqueName("WC"), a = uniqueName("A"), y = uniqueName("Y");
    // Each of these names a queue of its own: on ActiveMQ "X,Y" would be two queues, ">" and "*"
    // every queue of the manager, and "A.B" + "C" the same destination as "A" + "B.C".
    const std::vector<std::string> paths = {
        wc + "/X",   wc + "/X,Y", wc + "/" + y,  "default/" + y, wc + "/>",   wc + "/*",
        wc + "/X.*", a + "/B.C",  a + ".B/C",    a + "/B",       a + "/B%2EC", wc + "/X Y",
        wc + "/X?consumer.exclusive=true",
    };
    for (const auto& p : paths) ASSERT_EQ(qelqueue::defineQueue(p, {}), 0u) << p;
    for (const auto& p : paths) {
        int32_t q = open(p, kQueueOpenPut);
        ASSERT_EQ(put(q, 100100, "c", "to " + p), 0u) << p;
        vxQueueClose(q, 0);
    }
    for (const auto& p : paths) EXPECT_EQ(bodies(p), std::vector<std::string>{"to " + p}) << p;
    // A removal from the wildcard name takes only its own message.
    int32_t rm = open(wc + "/>", kQueueOpenRemove);
    Prop first("OPTIONS", "POSITIONFIRST", kQueuePropString);
    EXPECT_EQ(get(rm, chain({&first})), "to " + wc + "/>");
    EXPECT_EQ(get(rm, chain({&first})), "<none>");
    vxQueueClose(rm, 0);
    EXPECT_EQ(bodies(wc + "/X"), std::vector<std::string>{"to " + wc + "/X"});
}

// Managers too: names that differ only in '.', '_', a blank, a quote, '%' or a non-ASCII letter
// are managers of their own, and the store keeps every one in a file inside its folder.
TEST_P(QueueNamesTest, ManagerNamesNameOneManagerEach) {
    const std::string m = uniqueName("M");
    const std::vector<std::string> managers = {m + "X.1", m + "X_1", m + "Q N",  m + "Q'N", m + "Q%N",
                                               m + "Q_N", m + "Q.N", m + "Q\xc3\xa9", m + "Q__", m + "%51"};
    for (const auto& mgr : managers) ASSERT_EQ(qelqueue::defineQueue(mgr + "/Q", {}), 0u) << mgr;
    for (const auto& mgr : managers) {
        int32_t q = open(mgr + "/Q", kQueueOpenPut);
        ASSERT_EQ(put(q, 100100, "c", "to " + mgr), 0u) << mgr;
        EXPECT_EQ(vxQueueClose(q, 0), 0u);
    }
    for (const auto& mgr : managers) EXPECT_EQ(bodies(mgr + "/Q"), std::vector<std::string>{"to " + mgr}) << mgr;
    std::vector<std::pair<std::string, qelqueue::QueueAttributes>> all;
    ASSERT_EQ(qelqueue::listQueues("", all), 0u);
    std::set<std::string> listed;
    for (const auto& [path, a] : all) listed.insert(path);
    for (const auto& mgr : managers) EXPECT_TRUE(listed.count(mgr + "/Q")) << mgr;
    size_t files = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir_)) files += f.path().extension() == ".qdb";
    EXPECT_EQ(files, managers.size());
    // A name no store file can take is refused; one that reads as a path stays inside the folder.
    int32_t q = 0;
    const std::string tooLong = std::string(260, 'L') + "/Q";
    if (GetParam() == Backend::Store) {
        EXPECT_EQ(qelqueue::defineQueue(tooLong, {}), VX_E_QUEUE_NAME);
        EXPECT_EQ(vxQueueOpen(&q, 0, tooLong.data(), static_cast<int32_t>(tooLong.size()), kQueueOpenPut, nullptr),
                  VX_E_QUEUE_NAME);
    }
    all.clear();
    EXPECT_EQ(qelqueue::listQueues("../" + m, all), VX_E_QUEUE_UNKNOWN);
    ASSERT_EQ(qelqueue::defineQueue("../" + m + "/Q", {}), 0u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_).parent_path() / (m + ".qdb")));
    EXPECT_EQ(bodies("../" + m + "/Q"), std::vector<std::string>{});
}

TEST_P(QueueNamesTest, BrowseOfTenThousandMessagesListsEachOnceInOrder) {
    const std::string path = newQueue();
    int32_t out = open(path, kQueueOpenPut);
    const int kCount = 10000;
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(put(out, 100109, "c", std::to_string(i)), 0u) << i;
    vxQueueClose(out, 0);
    int seen = 0;
    bool inOrder = true;
    ASSERT_EQ(qelqueue::browseQueue(path, [&](qelqueue::Message& m) {
                  inOrder = inOrder && m.body == std::to_string(seen);
                  ++seen;
                  return true;
              }),
              0u);
    EXPECT_EQ(seen, kCount);
    EXPECT_TRUE(inOrder);
    // A browse that stops early, then a full one again on the same connection.
    seen = 0;
    ASSERT_EQ(qelqueue::browseQueue(path, [&](qelqueue::Message&) { return ++seen < 3; }), 0u);
    EXPECT_EQ(seen, 3);
    std::vector<qelqueue::Message> all;
    ASSERT_EQ(qelqueue::browseQueue(path, all), 0u);
    EXPECT_EQ(all.size(), static_cast<size_t>(kCount));
}

// An entry's messages got one after the other by correlation id and sequence (as msgget reads
// them) come back right whatever the order of the gets, and stay on the queue.
TEST_P(QueueNamesTest, EntryMessagesGotInAnyOrderByIdAndSequenceStayOnTheQueue) {
    const std::string path = newQueue();
    auto corr = [](char id, uint32_t seq) {
        std::string c(16, id);
        for (int shift : {24, 16, 8, 0}) c += static_cast<char>((seq >> shift) & 0xff);
        return c;
    };
    const uint32_t kCount = 300;   // sequence 256 ends in a NUL byte
    int32_t out = open(path, kQueueOpenPut);
    for (uint32_t i = 1; i <= kCount; ++i) {
        ASSERT_EQ(put(out, 100109, corr('e', i), "e" + std::to_string(i)), 0u);
        if (i % 50 == 0) {
            ASSERT_EQ(put(out, 100109, corr('f', i), "f" + std::to_string(i)), 0u);
        }
        if (i % 70 == 0) {
            ASSERT_EQ(put(out, 100108, corr('e', i), "text" + std::to_string(i)), 0u);
        }
    }
    ASSERT_EQ(put(out, 100109, corr('e', 0), "count"), 0u);
    vxQueueClose(out, 0);

    int32_t in = open(path, kQueueOpenBrowse);
    Prop type("MSGTYPE", 100109), c("CORRELATIONID", "", kQueuePropBytes),
        first("OPTIONS", "POSITIONFIRST", kQueuePropString);
    auto body = [&](char id, uint32_t seq) {
        c.set(corr(id, seq));
        return get(in, chain({&type, &c, &first}));
    };
    EXPECT_EQ(body('e', 0), "count");
    for (uint32_t i = 1; i <= kCount; ++i) ASSERT_EQ(body('e', i), "e" + std::to_string(i));
    // Out of order, another entry between, a sequence that is not there, the run again.
    const std::vector<std::pair<uint32_t, std::string>> probes = {
        {10, "e10"}, {5, "e5"}, {6, "e6"}, {kCount + 1, "<none>"}, {1, "e1"}, {2, "e2"}, {256, "e256"}};
    for (const auto& [seq, expected] : probes) {
        EXPECT_EQ(body('e', seq), expected) << seq;
        EXPECT_EQ(body('f', 100), "f100");
    }
    Prop text("MSGTYPE", 100108);
    c.set(corr('e', 140));
    EXPECT_EQ(get(in, chain({&text, &c, &first})), "text140");
    vxQueueClose(in, 0);
    std::vector<qelqueue::Message> all;
    ASSERT_EQ(qelqueue::browseQueue(path, all), 0u);
    EXPECT_EQ(all.size(), static_cast<size_t>(kCount + kCount / 50 + kCount / 70 + 1));
}

INSTANTIATE_TEST_SUITE_P(Backends, QueueNamesTest, ::testing::Values(Backend::Store, Backend::Broker), backendName);

}  // namespace
