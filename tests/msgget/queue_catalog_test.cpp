// Catalogs through queues: msgput and msgget each run the host's catalog access method as a task
// that exports or imports the catalog. Round trips on both backends, a failing export or put that
// fails the entry (and ends the task cleanly), and damaged catalog messages that answer a status
// and import nothing.
#include <cstring>
#include <functional>
#include <optional>
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"
#include "host/publish/publish_routine.h"
#include "msgformat/body_converter.h"
#include "msgget/msgget_records.h"
#include "msgformat/queue_format.h"
#include "common/status.h"
#include "tests/msgget/msgget_fixture.h"

using namespace qtest;
using namespace qelhost::publish;
namespace data = qelhost::data;

namespace {

constexpr double kCatalogType = qmsg::kCatalog;

// The sequence of a message's correlation id (the service keeps ids without trailing NULs).
int32_t storedSequenceOf(std::string correlation) {
    correlation.resize(qmsg::kIdLength, '\0');
    return qmsg::sequenceOf(reinterpret_cast<const uint8_t*>(correlation.data()));
}

data::CatalogEntry catalogEntry(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 977);
    return {name, "SOURCE", "entry " + name, bytes, 1.5e9, 1.6e9};
}

bool sameCatalog(const std::vector<data::CatalogEntry>& a, const std::vector<data::CatalogEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].description != b[i].description ||
            a[i].data != b[i].data)
            return false;
    return true;
}

class QueueCatalogTest : public MsggetFixture {
protected:
    void SetUp() override {
        MsggetFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(data::assignLibrary("CLIB", dir_ + "/clib"), 0u);
        ASSERT_EQ(data::assignLibrary("OUTLIB", dir_ + "/outlib"), 0u);
        ASSERT_EQ(data::writeCatalog("CLIB", "big", {catalogEntry("alpha", 70000), catalogEntry("beta", 100),
                                                     catalogEntry("gamma", 40000)}),
                  0u);
        ASSERT_EQ(data::writeCatalog("CLIB", "small", {catalogEntry("one", 10)}), 0u);
        ASSERT_EQ(data::readCatalog("CLIB", "big", big_), 0u);
        ASSERT_EQ(data::readCatalog("CLIB", "small", small_), 0u);
        ASSERT_EQ(big_.size(), 3u);
    }
    static EntrySpec catalog(const std::string& name) {
        EntrySpec e;
        e.kind = ENTRY_CATALOG;
        e.libref = "CLIB";
        e.member = name;
        return e;
    }
    StatusCode publish(const std::string& path, const std::vector<std::string>& catalogs) {
        PackageSpec pkg;
        for (const auto& c : catalogs) pkg.entries.push_back(catalog(c));
        return publishStatus(path, pkg);
    }
    PackageHandle* openOne(const std::string& path) {
        if (open_) ops_.closePackage(ops_.instance, open_, nullptr, nullptr);
        open_ = nullptr;
        const std::string url = "mqseries://" + path;
        EXPECT_EQ(ops_.openLocation(ops_.instance, nullptr, url.data(), static_cast<int32_t>(url.size())), 0u);
        EXPECT_EQ(ops_.openPackage(ops_.instance, nullptr, nullptr, &open_), 0u);
        return open_;
    }
    StatusCode retrieve(PackageEntry* e, const std::string& name) {
        return ops_.retrieveCatalog(ops_.instance, e, "OUTLIB  ", static_cast<int32_t>(name.size()), name.data());
    }
    std::vector<data::CatalogEntry> read(const std::string& name) {
        std::vector<data::CatalogEntry> v;
        data::readCatalog("OUTLIB", name, v);
        return v;
    }
    std::vector<data::CatalogEntry> big_, small_;
};

// Two catalogs in one publish (the second reuses the running task): one over several messages,
// one of a single data message; each comes back whole, under the caller's name or its own.
TEST_P(QueueCatalogTest, CatalogsComeBackWholeUnderTheCallersOrTheStoredName) {
    const std::string path = newQueue();
    ASSERT_EQ(publish(path, {"big", "small"}), 0u);
    std::vector<qelqueue::Message> all;
    ASSERT_EQ(qelqueue::browseQueue(path, all), 0u);
    std::vector<int32_t> counts;
    for (const auto& m : all)
        if (m.type == kCatalogType && storedSequenceOf(m.correlation) == 0)
            counts.push_back(*reinterpret_cast<const int32_t*>(m.body.data()));
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_GE(counts[0], 4);   // about 110 KB of transport bytes
    EXPECT_EQ(counts[1], 1);

    PackageHandle* p = openOne(path);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->entryCount, 2);
    EXPECT_EQ(retrieve(p->entries, "copy"), 0u);
    EXPECT_TRUE(sameCatalog(read("copy"), big_));
    host().clearIssuedMessages();
    EXPECT_EQ(retrieve(p->entries->next, ""), 0u);
    EXPECT_TRUE(sameCatalog(read("small"), small_));
    bool noted = false;
    for (const auto& m : host().issuedMessages()) noted |= m.find("OUTLIB.small") != std::string::npos;
    EXPECT_TRUE(noted);
}

// A catalog that cannot be exported fails its entry; a put that fails in the middle of a catalog
// fails it too and ends the task, and the next publish starts another.
TEST_P(QueueCatalogTest, ExportAndPutFailuresFailTheEntry) {
    const std::string txn = newQueue(true);
    EXPECT_EQ(publish(txn, {"small", "nosuch"}), PUB_E_CATALOG_TRANSPORT);
    std::vector<qelqueue::Message> all;
    ASSERT_EQ(qelqueue::browseQueue(txn, all), 0u);
    EXPECT_TRUE(all.empty());
    if (GetParam() == Backend::Store) {
        const std::string tight = newQueue(false, 20000);
        EXPECT_NE(publish(tight, {"big"}), 0u);
    }
    const std::string path = newQueue();
    ASSERT_EQ(publish(path, {"small"}), 0u);
    PackageHandle* p = openOne(path);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(retrieve(p->entries, "again"), 0u);
    EXPECT_TRUE(sameCatalog(read("again"), small_));
}

// The package as a big-endian Latin-1 sender would have put it: the header and the counts through
// their programs, the catalog's first message with its two words and its name converted, the
// transport bytes (portable already) as they are.
TEST_P(QueueCatalogTest, ACatalogOfAnotherDataRepresentationComesBackWhole) {
    const std::string path = newQueue(false, qelqueue::kDefaultMaxLength, true);
    ASSERT_EQ(publish(path, {"big", "small"}), 0u);
    auto* inst = static_cast<MsgGetInstance*>(ops_.instance);
    MsgConverter* c = nullptr;
    ASSERT_EQ(mgConverterCreate(inst, SenderForm{{2, kEncodingLatin1, 0}}, &c), 0u);
    auto run = [&](const uint32_t* program, std::string_view in) {
        ConvBuffer out(inst->allocator);
        EXPECT_EQ(mgConvertToSender(c, program, {reinterpret_cast<const uint8_t*>(in.data()), in.size()}, out), 0u);
        return std::string(reinterpret_cast<const char*>(out.data().data()), out.data().size());
    };
    auto sender = [&](double type, const std::string& correl, const std::string& body) -> std::optional<std::string> {
        const auto t = static_cast<int32_t>(type);
        if (t == qmsg::kPackageEnd) return std::nullopt;
        if (t == qmsg::kPackageHeader) {
            qmsg::PackageHeader h;
            EXPECT_EQ(qmsg::readHeader({reinterpret_cast<const uint8_t*>(body.data()), body.size()}, false, h), 0u);
            const size_t end = static_cast<size_t>(h.abstract.data() + h.abstract.size() + 1 - body.data());
            return run(mgconv::kHeaderFixed, body.substr(0, end)) + run(mgconv::kTwoCounts, body.substr(end, 8)) +
                   run(mgconv::kEntryList, body.substr(end + 8));
        }
        const int32_t seq = storedSequenceOf(correl);
        if (seq == 0) return run(mgconv::kOneCount, body);
        if (seq > 1) return body;
        int32_t count = 0;
        std::memcpy(&count, body.data() + 4, 4);
        const uint32_t name[] = {mgconv::kStart, mgconv::kChars + static_cast<uint32_t>(count), 0};
        return run(mgconv::kOneCount, body.substr(0, 4)) + run(mgconv::kOneCount, body.substr(4, 4)) +
               run(name, body.substr(8, static_cast<size_t>(count))) + body.substr(8 + static_cast<size_t>(count));
    };
    const int rewritten = rewriteMessages(path, qelqueue::Representation{2, kEncodingLatin1, 0}, sender);
    mgConverterFree(inst->allocator, c);
    ASSERT_GT(rewritten, 6);
    PackageHandle* p = openOne(path);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->entryCount, 2);
    EXPECT_EQ(retrieve(p->entries, ""), 0u);
    EXPECT_TRUE(sameCatalog(read("big"), big_));
    EXPECT_EQ(retrieve(p->entries->next, "tiny"), 0u);
    EXPECT_TRUE(sameCatalog(read("tiny"), small_));
}

INSTANTIATE_TEST_SUITE_P(Backends, QueueCatalogTest, ::testing::Values(Backend::Store, Backend::Broker), backendName);

class QueueCatalogStoreTest : public QueueCatalogTest {};

// The messages of a published catalog copied into another queue with one fault each: a status,
// and the target catalog stays as it was.
TEST_P(QueueCatalogStoreTest, DamagedCatalogMessagesImportNothing) {
    const std::string source = newQueue();
    ASSERT_EQ(publish(source, {"big"}), 0u);
    std::vector<qelqueue::Message> original;
    ASSERT_EQ(qelqueue::browseQueue(source, original), 0u);
    ASSERT_EQ(data::writeCatalog("OUTLIB", "target", {catalogEntry("kept", 5)}), 0u);
    const std::vector<data::CatalogEntry> before = read("target");
    ASSERT_EQ(before.size(), 1u);

    using Edit = std::function<bool(qelqueue::Message&)>;   // false drops the message
    auto seqOf = [](const qelqueue::Message& m) { return storedSequenceOf(m.correlation); };
    auto isData = [&](const qelqueue::Message& m, int32_t s) { return m.type == kCatalogType && seqOf(m) == s; };
    struct Case {
        const char* what;
        Edit edit;
        StatusCode status;   // 0: any failure
        const char* lost = nullptr;   // stored messages lost after the open (one missing before is left out there)
    } cases[] = {
        {"a data message is missing", [&](qelqueue::Message&) { return true; }, PUB_E_QUEUE_MSG_81B,
         "msgtype = 100115 AND hex(substr(correl, 17)) = '00000003'"},
        {"a data message of another type",
         [&](qelqueue::Message& m) {
             if (isData(m, 2)) m.type = double{qmsg::kBinaryFile};
             return true;
         },
         PUB_E_QUEUE_MSG_81B},
        {"the transport bytes are damaged",
         [&](qelqueue::Message& m) {
             if (isData(m, 1)) m.body.replace(4 + 4 + 4, 8, "XXXXXXXX");   // the stream's mark
             return true;
         },
         0},
        {"the last message is cut short",
         [&](qelqueue::Message& m) {
             if (m.type == kCatalogType && seqOf(m) >= 2) m.body.resize(m.body.size() / 2);
             return true;
         },
         0},
        {"the stored name runs past the body",
         [&](qelqueue::Message& m) {
             if (isData(m, 1)) m.body = i32(12) + i32(1000) + "big";
             return true;
         },
         PUB_E_QUEUE_MSG_BAD},
        {"the count message is empty",
         [&](qelqueue::Message& m) {
             if (isData(m, 0)) m.body.clear();
             return true;
         },
         PUB_E_QUEUE_MSG_BAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = newQueue();
        int32_t q = open(path, kQueueOpenPut);
        for (qelqueue::Message m : original) {
            if (!c.edit(m)) continue;
            ASSERT_EQ(put(q, m.type, m.correlation, m.body), 0u);
        }
        EXPECT_EQ(vxQueueClose(q, 0), 0u);
        PackageHandle* p = openOne(path);
        ASSERT_NE(p, nullptr);
        if (c.lost) loseStored(path, c.lost);
        StatusCode st = retrieve(p->entries, "target");
        if (c.status) {
            EXPECT_EQ(st, c.status);
        } else {
            EXPECT_NE(st, 0u);
        }
        EXPECT_TRUE(sameCatalog(read("target"), before));
    }
    // A caller's name longer than a member name, and an entry version above the limit.
    PackageHandle* p = openOne(source);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(retrieve(p->entries, std::string(33, 'n')), VX_E_BAD_NAME);
    p->entries->version = 16;
    EXPECT_EQ(retrieve(p->entries, "target"), PUB_E_ENTRY_VERSION);
}

INSTANTIATE_TEST_SUITE_P(Store, QueueCatalogStoreTest, ::testing::Values(Backend::Store), backendName);

}  // namespace
