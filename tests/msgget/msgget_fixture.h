// msgget tests' shared fixture: an msgget instance in a host session whose queue service runs on
// one of the two backends, packages published through the publish routine, and the chain that
// openPackage returned (closed at the end of the test).
#pragma once
#include <sqlite3.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include "common/pub_alloc.h"
#include "host/publish/publish_routine.h"
#include "msgformat/queue_format.h"
#include "msgget/msgget_records.h"
#include "tests/msgqueue/queue_test_support.h"
#include "tests/support/shell_run.h"

StatusCode msggetInstantiate(HostAllocator* allocator, void* operations, void*, void*);

namespace qtest {

namespace fs = std::filesystem;
using namespace qelhost::publish;

using shelltest::readFile;
inline std::string i32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string counted(const std::string& t) { return i32(static_cast<int32_t>(t.size() + 1)) + t + std::string(1, '\0'); }

class MsggetFixture : public QueueTest, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        QueueTest::SetUp();
        useBackend(GetParam());
        if (IsSkipped() || HasFatalFailure()) return;
        src_ = fs::path(dir_) / "src";
        fs::create_directories(src_);
        ASSERT_EQ(msggetInstantiate(control()->hostAllocator, &ops_, nullptr, nullptr), 0u);
    }
    void TearDown() override {
        if (ops_.instance) {
            if (open_) ops_.closePackage(ops_.instance, open_, nullptr, nullptr);
            EXPECT_EQ(ops_.terminate(ops_.instance), 0u);
        }
        QueueTest::TearDown();
    }
    EntrySpec file(int32_t kind, const std::string& name, const std::string& content) {
        std::ofstream(src_ / name, std::ios::binary) << content;
        EntrySpec e;
        e.kind = kind;
        e.path = (src_ / name).string();
        return e;
    }
    // A publish of pkg to the queue at path; its status.
    StatusCode publishStatus(const std::string& path, const PackageSpec& pkg, OptionList options = {},
                             bool asArchive = false, PublishOutcome* out = nullptr) {
        PublishSpec spec;
        spec.to = "QUEUE";
        if (asArchive) {
            spec.mode = PUBLISH_ARCHIVE;
            spec.archiveName = "pkg.qpk";
        }
        DestinationSpec d;
        d.location = "mqseries://" + path;
        d.options = std::move(options);
        spec.destinations = {d};
        return publishPackage(host(), pkg, spec, out);
    }
    void publish(const std::string& path, PackageSpec pkg, OptionList options = {}, bool asArchive = false) {
        PublishOutcome out;
        ASSERT_EQ(publishStatus(path, pkg, std::move(options), asArchive, &out), 0u) << out.failedStep << " " << out.message;
    }
    StatusCode location(const std::string& text) {
        return ops_.openLocation(ops_.instance, nullptr, text.data(), static_cast<int32_t>(text.size()));
    }
    StatusCode option(void** slot, const std::string& name, const std::string& value) {
        return ops_.setOption(ops_.instance, slot, name.data(), static_cast<int32_t>(name.size()), value.data(),
                              static_cast<int32_t>(value.size()));
    }
    // Opens the queue's packages; the chain is closed at the end of the test.
    std::vector<PackageHandle*> openAll(const std::string& path, void* correlation = nullptr, StatusCode want = 0) {
        if (open_) ops_.closePackage(ops_.instance, open_, nullptr, nullptr);
        open_ = nullptr;
        EXPECT_EQ(location("mqseries://" + path), 0u);
        EXPECT_EQ(ops_.openPackage(ops_.instance, nullptr, correlation, &open_), want);
        std::vector<PackageHandle*> v;
        for (PackageHandle* p = open_; p; p = p->next) v.push_back(p);
        return v;
    }
    // Takes one package out of the open chain (delete frees it).
    PackageHandle* unlink(PackageHandle* p) {
        for (PackageHandle** q = &open_; *q; q = &(*q)->next)
            if (*q == p) {
                *q = p->next;
                p->next = nullptr;
                return p;
            }
        return nullptr;
    }
    // The end message of a package made by hand, whose header holds no package id: without it
    // the package is incomplete and left out.
    StatusCode putEnd(int32_t q) { return put(q, qmsg::kPackageEnd, std::string(qmsg::kIdLength, '\0'), ""); }
    // Deletes stored messages of the queue (embedded store only) that match an SQL condition,
    // behind the reader's back: a message lost after the open, which the entry's own read meets.
    void loseStored(const std::string& path, const std::string& where) {
        qelqueue::QueueName q;
        ASSERT_TRUE(qelqueue::splitQueuePath(path, q));
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((qelqueue::storeFolder() + "/" + qelqueue::storeFileOf(q.manager)).c_str(), &db), SQLITE_OK);
        const std::string sql = "DELETE FROM messages WHERE queue = '" + q.queue + "' AND " + where;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        EXPECT_GT(sqlite3_changes(db), 0) << sql;
        sqlite3_close(db);
    }
    size_t messages(const std::string& path) {
        std::vector<qelqueue::Message> all;
        EXPECT_EQ(qelqueue::browseQueue(path, all), 0u);
        return all.size();
    }
    // The count once the queue has settled: a broker still acts for a while on what a killed or
    // cut-off client sent last (its acknowledgements, a send), so a count taken at once may be
    // one off. Settled: unchanged for two seconds (a loaded broker may pause for one), looked at up to 20 s.
    size_t settledMessages(const std::string& path) {
        size_t count = messages(path);
        if (GetParam() == Backend::Store) return count;   // a store's transaction is done or gone
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const size_t now = messages(path);
            if (now != count) {
                count = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >= std::chrono::seconds(2)) {
                break;
            }
        }
        return count;
    }
    PackageEntry* entry(PackageHandle* p, int k) {
        PackageEntry* e = p ? p->entries : nullptr;
        while (e && k-- > 0) e = e->next;
        return e;
    }
    RetrieveOps ops_{};
    PackageHandle* open_ = nullptr;
    fs::path src_;
};

// The correlation id with the sequence number of a piece set in it.
inline std::string withSequence(std::string correlation, int32_t s) {
    qmsg::setSequence(reinterpret_cast<uint8_t*>(correlation.data()), s);
    return correlation;
}

}  // namespace qtest
