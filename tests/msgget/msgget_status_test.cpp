// What msgget answers when the queue does not hold what a package needs: version limits of
// packages and entries, messages of the wrong type or missing, a publish to a queue that cannot be
// opened, a publish not yet committed; and several packages of one queue numbered by the call
// routines.
#include <algorithm>
#include "common/status.h"
#include "host/callrt/call_api.h"
#include "msgformat/queue_format.h"
#include "tests/getcalls/call_support.h"
#include "tests/msgget/msgget_fixture.h"

using namespace qtest;

namespace {

std::string idOf(char fill, int32_t seq = 0) {
    std::string id(16, fill);
    id += std::string(4, '\0');
    qmsg::setSequence(reinterpret_cast<uint8_t*>(id.data()), seq);
    return id;
}

qmsg::HeaderEntry entryOf(int32_t kind, char fill, int32_t version, int32_t partCode) {
    qmsg::HeaderEntry e;
    e.wireType = qmsg::wireTypeOfKind(kind);
    std::memcpy(e.id, idOf(fill).data(), qmsg::kIdLength);
    e.version = version;
    e.partCodes = {partCode};
    return e;
}

// A header body of the given format version listing entries.
std::string headerOf(std::vector<qmsg::HeaderEntry> entries, int32_t version = 1, bool nested = false) {
    qmsg::PackageHeader h;
    h.nested = nested;
    h.entries = std::move(entries);
    h.creation.year = 2026;
    h.creation.month = h.creation.day = 1;
    qmsg::GrowingBody body;
    qmsg::writeHeader(h, body);
    std::string b = body.data();
    std::memcpy(b.data() + 9, &version, 4);   // after the marker and the empty reserved text
    return b;
}

class MsggetStatusTest : public MsggetFixture {
protected:
    std::string readFile(PackageEntry* e, StatusCode want) {
        const std::string target = (fs::path(dir_) / "out.txt").string();
        EXPECT_EQ(ops_.retrieveFile(ops_.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath),
                  want);
        return shelltest::readFile(target);
    }
};

TEST_P(MsggetStatusTest, VersionLimitsAndMissingOrMistypedMessagesAnswerTheirStatus) {
    const std::string path = newQueue();
    int32_t q = open(path, kQueueOpenPut);
    // A text file of version 16, a reference of 16 and a CSV data set of 16 (over their limits);
    // a text file whose messages came as binary file messages; a nested package whose header is
    // of version 2 (kept as it is); a text file whose second message is lost after the open.
    std::vector<qmsg::HeaderEntry> entries = {
        entryOf(ENTRY_TEXT_FILE, 'a', 16, qmsg::kTextFile),  entryOf(ENTRY_REFERENCE, 'b', 16, qmsg::kReference),
        entryOf(ENTRY_BINARY_FILE, 'c', 16, qmsg::kBinaryFile), entryOf(ENTRY_TEXT_FILE, 'd', 1, qmsg::kTextFile),
        entryOf(ENTRY_PACKAGE, 'e', 1, qmsg::kNestedHeader),   entryOf(ENTRY_TEXT_FILE, 'g', 1, qmsg::kTextFile)};
    for (char c : {'a', 'b', 'c'}) {
        const int32_t type = c == 'a' ? qmsg::kTextFile : c == 'b' ? qmsg::kReference : qmsg::kBinaryFile;
        ASSERT_EQ(put(q, type, idOf(c, 0), i32(0)), 0u);
    }
    ASSERT_EQ(put(q, qmsg::kBinaryFile, idOf('d', 1), i32(5) + counted("d.txt") + i32(80) + counted("line")), 0u);
    ASSERT_EQ(put(q, qmsg::kBinaryFile, idOf('d', 0), i32(1)), 0u);
    ASSERT_EQ(put(q, qmsg::kNestedHeader, idOf('e'), headerOf({}, 2, true)), 0u);
    ASSERT_EQ(put(q, qmsg::kTextFile, idOf('g', 1), i32(5) + counted("g.txt") + i32(80) + counted("first")), 0u);
    ASSERT_EQ(put(q, qmsg::kTextFile, idOf('g', 2), counted("lost")), 0u);
    ASSERT_EQ(put(q, qmsg::kTextFile, idOf('g', 0), i32(2)), 0u);
    ASSERT_EQ(put(q, qmsg::kPackageHeader, "good", headerOf(entries)), 0u);
    // A later header of format version 2 is left out with a warning, and so is a package whose
    // nested package's header is missing; the package before them opens.
    ASSERT_EQ(put(q, qmsg::kPackageHeader, "newer", headerOf({}, 2)), 0u);
    ASSERT_EQ(put(q, qmsg::kPackageHeader, "nested-gone", headerOf({entryOf(ENTRY_PACKAGE, 'f', 1, qmsg::kNestedHeader)})),
              0u);
    ASSERT_EQ(putEnd(q), 0u);
    EXPECT_EQ(vxQueueClose(q, 0), 0u);

    auto packages = openAll(path, nullptr, PUB_W_QUEUE_HEADERS_SKIPPED);
    ASSERT_EQ(packages.size(), 1u);
    PackageHandle* p = packages[0];
    ASSERT_EQ(p->entryCount, 6);
    // The text file's second message is lost after the open: its read meets the gap.
    loseStored(path, "msgtype = 100108 AND hex(substr(correl, 17)) = '00000002'");
    const auto issued = host().issuedMessages();
    EXPECT_TRUE(std::any_of(issued.begin(), issued.end(), [](const std::string& m) {
        return m.find("nested-gone") != std::string::npos && m.find("entry 1 is missing") != std::string::npos;
    }));
    readFile(entry(p, 0), PUB_E_ENTRY_VERSION);
    uint32_t kind = 0;
    char* text = nullptr;
    EXPECT_EQ(ops_.retrieveReference(ops_.instance, entry(p, 1), &kind, &text), PUB_E_ENTRY_VERSION);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(ops_.retrieveDataSet(ops_.instance, entry(p, 2), "WORK    ", 0, nullptr), PUB_E_ENTRY_VERSION);
    readFile(entry(p, 3), PUB_E_QUEUE_MSG_81B);
    PackageHandle* inner = nullptr;
    ASSERT_EQ(ops_.openNestedPackage(ops_.instance, entry(p, 4), &inner), 0u);
    p->nestedPackages = inner;
    EXPECT_EQ(inner->formatVersion, 2);
    EXPECT_EQ(readFile(entry(p, 5), PUB_E_QUEUE_MSG_81B), "first\n");
}

TEST_P(MsggetStatusTest, AnArchiveEntryOverItsVersionLimitEndsTheOpen) {
    const std::string path = newQueue();
    int32_t q = open(path, kQueueOpenPut);
    qmsg::HeaderEntry archive = entryOf(0, 'z', 16, qmsg::kArchive);
    archive.wireType = qmsg::kWireArchive;
    ASSERT_EQ(put(q, qmsg::kArchive, idOf('z', 0), i32(1)), 0u);
    ASSERT_EQ(put(q, qmsg::kPackageHeader, "arc", headerOf({archive})), 0u);
    EXPECT_EQ(vxQueueClose(q, 0), 0u);
    EXPECT_TRUE(openAll(path, nullptr, PUB_E_ENTRY_VERSION).empty());
}

// A queue that cannot be opened for the publish: the open's status, and the note naming the queue.
// A defined queue before it gets the package whole, and no note says that messages stay there.
TEST_P(MsggetStatusTest, APublishToAQueueThatCannotBeOpenedNamesTheQueue) {
    const std::string first = newQueue(), path = "QM1/NEVER_DEFINED";
    PackageSpec pkg;
    pkg.entries.push_back(file(ENTRY_TEXT_FILE, "x.txt", "x\n"));
    PublishSpec spec;
    spec.to = "QUEUE";
    DestinationSpec d;
    d.location = "mqseries://" + first;
    spec.destinations = {d};
    d.location = "mqseries://" + path;
    spec.destinations.push_back(d);
    PublishOutcome out;
    EXPECT_EQ(publishPackage(host(), pkg, spec, &out), VX_E_QUEUE_UNKNOWN);
    auto issued = host().issuedMessages();
    EXPECT_TRUE(std::any_of(issued.begin(), issued.end(),
                            [&](const std::string& m) { return m.find(path) != std::string::npos; }));
    for (const auto& m : issued) EXPECT_EQ(m.find("stay there"), std::string::npos) << m;
    ASSERT_EQ(out.perDestination.size(), 2u);
    EXPECT_EQ(out.perDestination[0].delivery, Delivery::written);
    EXPECT_EQ(out.perDestination[1].delivery, Delivery::failed);
    EXPECT_EQ(openAll(first).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Store, MsggetStatusTest, ::testing::Values(Backend::Store), backendName);

class MsggetVisibilityTest : public MsggetFixture {};

// Messages put under a transaction not yet committed are not there for a reader; after the commit
// they are.
TEST_P(MsggetVisibilityTest, AnUncommittedPublishStaysInvisible) {
    const std::string path = newQueue(true);
    int32_t q = open(path, kQueueOpenPut);
    int32_t txn = 0;
    ASSERT_EQ(vxQueueBeginTxn(&txn, 0), 0u);
    ASSERT_EQ(put(q, qmsg::kPackageHeader, "pending", headerOf({}), txn), 0u);
    ASSERT_EQ(put(q, qmsg::kPackageEnd, idOf('\0'), "", txn), 0u);
    EXPECT_TRUE(openAll(path).empty());
    ASSERT_EQ(vxQueueCommit(txn), 0u);
    EXPECT_EQ(vxQueueEndTxn(txn), 0u);
    EXPECT_EQ(openAll(path).size(), 1u);
    EXPECT_EQ(vxQueueClose(q, 0), 0u);
}

// A header comes after all its entries' messages: a browse must reach it behind hundreds of others.
TEST_P(MsggetVisibilityTest, AHeaderBehindHundredsOfMessagesIsFound) {
    const std::string path = newQueue();
    int32_t q = open(path, kQueueOpenPut);
    for (int k = 0; k < 450; ++k) ASSERT_EQ(put(q, qmsg::kBinaryFile, idOf('x', k + 1), "data"), 0u);
    ASSERT_EQ(put(q, qmsg::kPackageHeader, "late", headerOf({})), 0u);
    ASSERT_EQ(putEnd(q), 0u);
    EXPECT_EQ(openAll(path).size(), 1u);
    EXPECT_EQ(vxQueueClose(q, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, MsggetVisibilityTest, ::testing::Values(Backend::Store, Backend::Broker),
                         backendName);

class MsggetCallRoutinesTest : public MsggetFixture {};

// RETRIEVE_PACKAGE through FROM_QUEUE numbers every package record of the queue; each entry is
// then reached by its own id.
TEST_P(MsggetCallRoutinesTest, SeveralPackagesOfOneQueueAreNumbered) {
    const std::string path = newQueue();
    std::vector<std::string> contents;
    for (int k = 0; k < 3; ++k) {
        PackageSpec pkg;
        pkg.description = "package " + std::to_string(k);
        for (int f = 0; f <= k; ++f) {
            contents.push_back("p" + std::to_string(k) + "f" + std::to_string(f) + "\n");
            pkg.entries.push_back(file(ENTRY_TEXT_FILE, "f" + std::to_string(k) + std::to_string(f) + ".txt",
                                       contents.back()));
        }
        publish(path, pkg);
    }
    ASSERT_EQ(qelhost::callrt::loadRoutines(), 0u);
    calltest::Call p;
    p.n().c("FROM_QUEUE").c("mqseries://" + path).n().n();
    ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
    ASSERT_EQ(p.status(5), 0u) << qelhost::callrt::lastMessage();
    EXPECT_EQ(p.num(1), 1.0);
    EXPECT_EQ(p.num(4), 3.0);
    std::vector<std::string> got;
    for (double id = 1; id < 20; ++id) {
        calltest::Call f;
        const fs::path out = fs::path(dir_) / ("entry" + std::to_string(static_cast<int>(id)));
        f.n(id).c("FILENAME:" + out.string()).n();
        ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
        if (f.status(3) == 0) got.push_back(readFile(out));
    }
    std::sort(got.begin(), got.end());
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(got, contents);
}

INSTANTIATE_TEST_SUITE_P(Store, MsggetCallRoutinesTest, ::testing::Values(Backend::Store), backendName);

}  // namespace
