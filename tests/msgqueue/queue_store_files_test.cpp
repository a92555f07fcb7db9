// The store's files: what is missing is named and never made by a use other than define; a
// damaged store file answers a status naming the file and SQLite's reason; a store of an older
// layout keeps it while it is read, and what a newer process writes into it reads back whole.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include "tests/msgqueue/queue_test_support.h"

using namespace qtest;
namespace fs = std::filesystem;

namespace {

class QueueStoreFilesTest : public QueueTest {
protected:
    void SetUp() override {
        QueueTest::SetUp();
        useBackend(Backend::Store);
    }
    StatusCode openQueue(const std::string& path, int32_t mode) {
        int32_t q = 0;
        StatusCode st = vxQueueOpen(&q, 0, path.data(), static_cast<int32_t>(path.size()), mode, nullptr);
        if (q) vxQueueClose(q, 0);
        return st;
    }
};

TEST_F(QueueStoreFilesTest, AMissingFolderOrFileIsNamedAndNeverMade) {
    const std::string typo = dir_ + "/no-such-folder";
    qelhost::setConfigValue(qelqueue::kStoreConfig, typo);
    std::vector<qelqueue::Message> all;
    std::vector<std::pair<std::string, qelqueue::QueueAttributes>> list;
    int64_t removed = 0;
    for (StatusCode st : {openQueue("QM1/Q", kQueueOpenBrowse), openQueue("QM1/Q", kQueueOpenPut),
                          openQueue("QM1/Q", kQueueOpenRemove), qelqueue::browseQueue("QM1/Q", all),
                          qelqueue::listQueues("", list), qelqueue::listQueues("QM1", list),
                          qelqueue::cleanQueue("QM1/Q", removed)}) {
        EXPECT_EQ(st, VX_E_QUEUE_UNKNOWN);
        EXPECT_NE(qelhost::statusText(st).find(typo), std::string::npos) << qelhost::statusText(st);
    }
    EXPECT_FALSE(fs::exists(typo));
    qelhost::setConfigValue(qelqueue::kStoreConfig, dir_);
    EXPECT_EQ(openQueue("QM7/Q", kQueueOpenBrowse), VX_E_QUEUE_UNKNOWN);
    EXPECT_NE(qelhost::statusText(VX_E_QUEUE_UNKNOWN).find(dir_ + "/QM7.qdb"), std::string::npos);
    EXPECT_EQ(openQueue("QM7/Q", kQueueOpenPut), VX_E_QUEUE_UNKNOWN);
    EXPECT_FALSE(fs::exists(dir_ + "/QM7.qdb"));
    // A file of a manager that defines other queues names the queue it lacks.
    newQueue();
    EXPECT_EQ(openQueue("QM1/NOSUCH", kQueueOpenBrowse), VX_E_QUEUE_UNKNOWN);
    EXPECT_NE(qelhost::statusText(VX_E_QUEUE_UNKNOWN).find("no queue NOSUCH"), std::string::npos);
}

// The process keeps its store files open: one removed and made again meanwhile is the new one.
TEST_F(QueueStoreFilesTest, AStoreFileRemovedAndMadeAgainIsTheNewOne) {
    const std::string path = newQueue();
    int32_t q = 0;
    ASSERT_EQ(vxQueueOpen(&q, 0, path.data(), static_cast<int32_t>(path.size()), kQueueOpenPut, nullptr), 0u);
    ASSERT_EQ(put(q, 1, "c", "old"), 0u);
    EXPECT_EQ(vxQueueClose(q, 0), 0u);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir_ + "/QM1.qdb" + suffix);
    int32_t gone = 0;
    EXPECT_EQ(vxQueueOpen(&gone, 0, path.data(), static_cast<int32_t>(path.size()), kQueueOpenPut, nullptr),
              VX_E_QUEUE_UNKNOWN);
    ASSERT_EQ(qelqueue::defineQueue(path, {}), 0u);
    ASSERT_EQ(vxQueueOpen(&q, 0, path.data(), static_cast<int32_t>(path.size()), kQueueOpenPut, nullptr), 0u);
    ASSERT_EQ(put(q, 1, "c", "new"), 0u);
    EXPECT_EQ(vxQueueClose(q, 0), 0u);
    std::vector<qelqueue::Message> all;
    ASSERT_EQ(qelqueue::browseQueue(path, all), 0u);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].body, "new");
}

TEST_F(QueueStoreFilesTest, ADamagedStoreFileIsNamedWithSqlitesReason) {
    const std::string path = newQueue();
    std::string good;
    {
        std::ifstream in(dir_ + "/QM1.qdb", std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(good.size(), 200u);
    std::string garbage(8192, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + 7);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {{"truncated", good.substr(0, 100)}, {"garbage", garbage}, {"a text", "not a queue store\n"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string manager = "BAD" + std::to_string(n++);
        std::ofstream(dir_ + "/" + manager + ".qdb", std::ios::binary) << c.bytes;
        for (int32_t mode : {kQueueOpenBrowse, kQueueOpenPut}) {
            EXPECT_EQ(openQueue(manager + "/Q", mode), VX_E_QUEUE_STORE);
            const std::string text = qelhost::statusText(VX_E_QUEUE_STORE);
            EXPECT_NE(text.find(dir_ + "/" + manager + ".qdb: "), std::string::npos) << text;
            EXPECT_TRUE(text.find("not a database") != std::string::npos || text.find("malformed") != std::string::npos)
                << text;
        }
    }
}

// The first layout a store had: no writers, owners, checksums or bodies kept apart. Its file is
// made here as a build of that time made it, with one message on a transactional queue. This
// process reads it (and keeps it open, at the layout it read) and its layout stays as it was; a
// transactional publish of another process is the first write, which brings the layout up to
// date and keeps the publish's bodies apart; this process then reads that message whole.
TEST_F(QueueStoreFilesTest, AnOlderStoreKeepsItsLayoutUntilItsFirstWrite) {
    const std::string file = dir_ + "/QOLD.qdb";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    auto sql = [&](const std::string& text) {
        char* why = nullptr;
        EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &why), SQLITE_OK) << (why ? why : "");
        sqlite3_free(why);
    };
    auto layout = [&] {
        std::string all;
        sqlite3_exec(db, "SELECT sql FROM sqlite_master ORDER BY name", [](void* out, int, char** v, char**) {
            *static_cast<std::string*>(out) += std::string(v[0] ? v[0] : "") + ";";
            return 0;
        }, &all, nullptr);
        return all;
    };
    sql("PRAGMA journal_mode=WAL;"
        "CREATE TABLE queues(name TEXT PRIMARY KEY, attributes INTEGER NOT NULL, max_length INTEGER NOT NULL);"
        "CREATE TABLE messages(seq INTEGER PRIMARY KEY AUTOINCREMENT, queue TEXT NOT NULL, msgid BLOB NOT NULL,"
        " correl BLOB NOT NULL, msgtype REAL NOT NULL, representation INTEGER NOT NULL,"
        " txn INTEGER NOT NULL DEFAULT 0, body BLOB NOT NULL);"
        "CREATE INDEX messages_by_queue ON messages(queue, txn, seq);"
        "CREATE INDEX messages_by_correl ON messages(queue, correl);"
        "INSERT INTO queues VALUES('P', " + std::to_string(kQueueAttrTransactional) + ", 4194304);"
        "INSERT INTO messages(queue, msgid, correl, msgtype, representation, body)"
        " VALUES('P', randomblob(16), CAST('old' AS BLOB), 1, 1, CAST('from an older build' AS BLOB));");
    const std::string older = layout();
    auto read = [&](const char* correl) {
        const int32_t in = open("QOLD/P", kQueueOpenBrowse);
        Prop c("CORRELATIONID", correl, kQueuePropBytes);
        const std::string body = get(in, chain({&c}));
        vxQueueClose(in, 0);
        return body;
    };
    for (int i = 0; i < 2; ++i) EXPECT_EQ(read("old"), "from an older build");
    EXPECT_EQ(layout(), older);
    if (::testing::Test::HasFailure()) return;

    const std::string written(70000, 'n');
    const pid_t child = ::fork();
    if (child == 0) {
        int32_t conn = 0, q = 0, txn = 0;
        const bool ok = vxQueueConnect(&conn, "MQSERIES", 8, 1) == 0 &&
                        vxQueueOpen(&q, conn, "QOLD/P", 6, kQueueOpenPut, nullptr) == 0 &&
                        vxQueueBeginTxn(&txn, conn) == 0 && put(q, 1, "new", written, txn) == 0 && vxQueueCommit(txn) == 0;
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(layout(), older);
    EXPECT_EQ(read("new"), written);
    EXPECT_EQ(read("old"), "from an older build");
    sqlite3_close(db);
}

// The same older layout read and then written by one process: the handle the read opened is
// brought up to date before the put, which then reads back.
TEST_F(QueueStoreFilesTest, AReadThenAPutInOneProcessBringTheOlderLayoutUpToDate) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/QOLD1.qdb").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE queues(name TEXT PRIMARY KEY, attributes INTEGER NOT NULL, max_length INTEGER NOT NULL);"
                           "CREATE TABLE messages(seq INTEGER PRIMARY KEY AUTOINCREMENT, queue TEXT NOT NULL, msgid BLOB NOT NULL,"
                           " correl BLOB NOT NULL, msgtype REAL NOT NULL, representation INTEGER NOT NULL,"
                           " txn INTEGER NOT NULL DEFAULT 0, body BLOB NOT NULL);"
                           "INSERT INTO queues VALUES('P', 0, 4194304);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const int32_t in = open("QOLD1/P", kQueueOpenBrowse);
    EXPECT_EQ(get(in, nullptr), "<none>");
    const int32_t out = open("QOLD1/P", kQueueOpenPut);
    EXPECT_EQ(put(out, 1, "new", "written after a read"), 0u) << qelhost::statusText(VX_E_QUEUE_STORE);
    EXPECT_EQ(vxQueueClose(out, 0), 0u);
    Prop c("CORRELATIONID", "new", kQueuePropBytes);
    EXPECT_EQ(get(in, chain({&c})), "written after a read");
    vxQueueClose(in, 0);
}

// Another application's SQLite database where a manager's store file would be: neither a read
// nor a write open takes it for a store, and it gains no table.
TEST_F(QueueStoreFilesTest, AnotherApplicationsDatabaseIsNoStoreAndStaysAsItWas) {
    const std::string file = dir_ + "/FOREIGN.qdb";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('mine');", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    for (int32_t mode : {kQueueOpenPut, kQueueOpenBrowse}) {
        EXPECT_NE(openQueue("FOREIGN/Q", mode), 0u);
    }
    EXPECT_EQ(qelqueue::defineQueue("FOREIGN/Q", qelqueue::QueueAttributes{}), VX_E_QUEUE_STORE);
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    int tables = 0;
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", [](void* n, int, char** v, char**) {
        *static_cast<int*>(n) = std::atoi(v[0]);
        return 0;
    }, &tables, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(tables, 1);
}

}  // namespace
