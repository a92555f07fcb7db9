// msgput through the host's publishing routine, on both queue backends: every entry kind it writes
// decoded by the shared message reader, transactions, CORRELATIONID, archive mode, two publishers.
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <map>
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"
#include "host/publish/publish_routine.h"
#include "msgformat/queue_format.h"
#include "common/status.h"
#include "tests/msgqueue/queue_test_support.h"
#include "common/contract/publish_records.h"

using namespace qtest;
using namespace qelhost::publish;
namespace data = qelhost::data;
namespace fs = std::filesystem;

namespace {

// Publishes packages to fresh queues through publishPackage, then browses those queues and decodes
// the messages with the qmsg readers. A test usually finds the package header by its type, takes
// an entry's id from it and lets QueueContents::entryData join that entry's messages, to compare
// them with bytes built by i32 and counted. MsgputTest writes the source files, builds the specs
// and selects the backend; MsgputStoreTest inherits these helpers for tests that run on the store
// only. Decoded headers hold views into the message bodies, so the QueueContents must outlive
// them.
std::span<const uint8_t> span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The messages of one queue, found as a reader finds them: by type and correlation id.
struct QueueContents {
    std::vector<qelqueue::Message> all;
    // Both ids are trimmed because callers build the full 20 bytes while stored ids come without
    // trailing NULs; the id of sequence 0, which ends in four NULs, would otherwise not match. The
    // first match wins, and null means no such message. The pointer leads into all and holds only
    // while that vector is unchanged.
    const qelqueue::Message* find(double type, const std::string& correl) const {
        for (const auto& m : all)
            if (m.type == type && qelqueue::trimCorrelation(m.correlation) == qelqueue::trimCorrelation(correl)) return &m;
        return nullptr;
    }
    // Keeps the order in which the queue was browsed, which lets a test pair the first header with
    // the first publish. The pointers lead into all.
    std::vector<const qelqueue::Message*> ofType(double type) const {
        std::vector<const qelqueue::Message*> out;
        for (const auto& m : all)
            if (m.type == type) out.push_back(&m);
        return out;
    }
    // An entry's data messages in sequence order, concatenated; its count message checked.
    std::string entryData(const uint8_t* id, double type, int32_t* messages = nullptr) const {
        // The first 16 bytes of an entry's id are common to its messages; the last four are
        // replaced by the sequence number. Sequence 0 is the count message and the data messages
        // run from 1 to the number it gives.
        std::string base(reinterpret_cast<const char*>(id), 16);
        auto seq = [&](int32_t s) {
            std::string c = base + std::string(4, '\0');
            qmsg::setSequence(reinterpret_cast<uint8_t*>(c.data()), s);
            return c;
        };
        const qelqueue::Message* count = find(type, seq(0));
        // Failures come back as a text in angle brackets, so that a caller's comparison fails and
        // shows the reason. The messages output is then left unset if the count message itself is
        // missing or bad.
        if (!count) return "<no count message>";
        qmsg::EntryCount n;
        if (qmsg::readEntryCount(span(count->body), false, 0, n) != 0) return "<bad count>";
        if (messages) *messages = n.messages;
        std::string out;
        for (int32_t s = 1; s <= n.messages; ++s) {
            const qelqueue::Message* m = find(type, seq(s));
            if (!m) return "<missing sequence " + std::to_string(s) + ">";
            // This bound fits entries whose messages keep to the ordinary capacity. Binary data
            // sets with wide rows go beyond it, so their test collects the messages itself.
            EXPECT_LE(m->body.size(), static_cast<size_t>(qmsg::kBodyCapacity));
            out += m->body;
        }
        return out;
    }
};

// The length word includes the closing NUL: "one" becomes the number 4 and four bytes, eight in
// all, and an empty text becomes the number 1 and a single NUL. The number is in the byte order of
// the machine that runs the test.
std::string counted(const std::string& t) {
    int32_t n = static_cast<int32_t>(t.size() + 1);
    return std::string(reinterpret_cast<const char*>(&n), 4) + t + std::string(1, '\0');
}
std::string i32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class MsgputTest : public QueueTest, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        QueueTest::SetUp();
        useBackend(GetParam());
        // A skip or a fatal failure inside a called set-up function only returns from that
        // function, so it has to be asked for here before the set-up goes on.
        if (IsSkipped() || HasFatalFailure()) return;
        src_ = fs::path(dir_) / "src";
        fs::create_directories(src_);
    }
    void write(const std::string& name, const std::string& content) {
        std::ofstream(src_ / name, std::ios::binary) << content;
    }
    // The entry carries the path, not the content, so the file must stay as it is until the
    // publish has read it. Using a name again overwrites the earlier file, which is harmless only
    // between publishes.
    EntrySpec file(int32_t kind, const std::string& name, const std::string& content) {
        write(name, content);
        EntrySpec e;
        e.kind = kind;
        e.path = (src_ / name).string();
        return e;
    }
    // Builds a spec with a single destination; a test that needs more appends them to
    // spec.destinations afterwards.
    PublishSpec toQueue(const std::string& path, OptionList options = {}) {
        PublishSpec spec;
        spec.to = "QUEUE";
        DestinationSpec d;
        d.location = "mqseries://" + path;
        d.options = std::move(options);
        spec.destinations = {d};
        return spec;
    }
    QueueContents contents(const std::string& path) {
        QueueContents c;
        EXPECT_EQ(qelqueue::browseQueue(path, c.all), 0u);
        return c;
    }
    fs::path src_;
};

TEST_P(MsgputTest, EveryWrittenKindReadsBackThroughTheSharedReader) {
    std::string path = newQueue();
    // With a head of at least 17 bytes this content exceeds two messages of 32767 bytes (65534
    // together), so it must take three. The changing byte values let the comparison show a lost or
    // swapped piece.
    std::string binary(70000, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    PackageSpec inner;
    inner.description = "inner";
    inner.entries.push_back(file(ENTRY_TEXT_FILE, "inner.txt", "in\n"));
    PackageSpec pkg;
    pkg.description = "the package";
    pkg.abstract = "abstract";
    pkg.nameValue = "a=1";
    // The order of the entries matters below, where they are read by index: 0 text file, 1 binary
    // file, 2 reference, 3 HTML set, 4 nested package, 5 CSV data set.
    pkg.entries.push_back(file(ENTRY_TEXT_FILE, "notes.txt", "one\n\ntwo\n"));
    pkg.entries.push_back(file(ENTRY_BINARY_FILE, "blob.bin", binary));
    EntrySpec ref;
    ref.kind = ENTRY_REFERENCE;
    ref.referenceKind = 9;
    ref.reference = "http://example/x";
    pkg.entries.push_back(ref);
    EntrySpec html;
    html.kind = ENTRY_HTML;
    write("b1.html", "<p>1</p>");
    // Longer than one message holds, so the pieces of the set need 1 + 2 + 1 + 1 = 5 messages,
    // three of them for the two bodies.
    write("b2.html", std::string(40000, 'h'));
    write("frame.html", "<frame/>");
    write("set.html", "<frameset/>");
    html.html().bodies = {{(src_ / "b1.html").string(), 1, "b1.html"}, {(src_ / "b2.html").string(), 1, "b2.html"}};
    html.html().frame = {(src_ / "frame.html").string(), 1, "frame.html"};
    html.html().framesets = {{(src_ / "set.html").string(), 1, "set.html", "", 0, "text/html"}};
    pkg.entries.push_back(html);
    EntrySpec nested;
    nested.kind = ENTRY_PACKAGE;
    // The inner package is copied at this point, so it must be complete by now; later changes to
    // inner would not reach the entry.
    nested.nested = std::make_shared<PackageSpec>(inner);
    pkg.entries.push_back(nested);
    ASSERT_EQ(data::assignLibrary("QLIB", dir_ + "/lib"), 0u);
    data::DataSetSpec ds;
    data::VariableSpec v;
    v.name = "id";
    v.type = kVarNumeric;
    v.length = 8;
    ds.variables = {v};
    ds.rows = {{1.0}, {2.0}};
    ASSERT_EQ(data::createDataSet("QLIB", "Nums", ds), 0u);
    EntrySpec csv;
    csv.kind = ENTRY_DATASET;
    csv.libref = "QLIB";
    csv.member = "Nums";
    csv.asCsv = true;
    pkg.entries.push_back(csv);

    PublishOutcome out;
    ASSERT_EQ(publishPackage(host(), pkg, toQueue(path), &out), 0u) << out.failedStep << " " << out.message;
    QueueContents q = contents(path);

    auto headers = q.ofType(qmsg::kPackageHeader);
    ASSERT_EQ(headers.size(), 1u);
    qmsg::PackageHeader h;
    ASSERT_EQ(qmsg::readHeader(span(headers[0]->body), false, h), 0u);
    EXPECT_EQ(h.description, "the package");
    EXPECT_EQ(h.abstract, "abstract");
    EXPECT_EQ(h.nameValue, "a=1");
    EXPECT_EQ(h.expiration.year, 0);
    EXPECT_GE(h.creation.year, 2024);
    ASSERT_EQ(h.entries.size(), 6u);
    EXPECT_EQ(h.partCount, 5 + 4);   // the HTML set counts its four pieces
    // The codes start with the metadata, which the part count above leaves out: five codes here,
    // but only four counted pieces.
    EXPECT_EQ(h.entries[3].partCodes, (std::vector<int32_t>{qmsg::kHtmlMeta, qmsg::kHtmlBody, qmsg::kHtmlBody,
                                                           qmsg::kHtmlFrame, qmsg::kHtmlFrameset}));
    EXPECT_EQ(h.entries[3].version, 32);
    EXPECT_EQ(h.entries[5].wireType, 6);
    EXPECT_EQ(h.entries[5].mimeType, "application/x-comma-separated-values");

    std::string text = q.entryData(h.entries[0].id, qmsg::kTextFile);
    // The head takes 18 bytes: four for the type and 14 for "notes.txt" with its length word and
    // NUL. The four bytes after it are copied from the data itself, so their value is not checked.
    // Each line follows without its newline, and the empty line still travels as a counted text.
    EXPECT_EQ(text, i32(5) + counted("notes.txt") + text.substr(18, 4) + counted("one") + counted("") + counted("two"));
    int32_t binMessages = 0;
    std::string bin = q.entryData(h.entries[1].id, qmsg::kBinaryFile, &binMessages);
    EXPECT_EQ(binMessages, 3);
    ASSERT_GT(bin.size(), binary.size());
    EXPECT_EQ(bin.substr(0, 4 + 13), i32(6) + counted("blob.bin"));
    // The content is compared from the end, because further head bytes lie between the file name
    // and the content and are not checked here.
    EXPECT_EQ(bin.substr(bin.size() - binary.size()), binary);
    // After the type come the reference kind and the length 17, which is the 16 characters of the
    // text and its NUL.
    EXPECT_EQ(q.entryData(h.entries[2].id, qmsg::kReference),
              i32(11) + i32(9) + i32(17) + std::string("http://example/x") + std::string(1, '\0'));

    // The HTML set: its pieces by sequence, then the metadata at sequence 0.
    std::string meta;
    {
        // An HTML set has its metadata at sequence 0, where other entries have their count
        // message, so entryData cannot read it and the id is built by hand.
        std::string c(reinterpret_cast<const char*>(h.entries[3].id), 16);
        c += std::string(4, '\0');
        const qelqueue::Message* m = q.find(qmsg::kHtmlMeta, c);
        ASSERT_NE(m, nullptr);
        meta = m->body;
    }
    // The reader and the names taken from it are views into meta, which is why meta is declared
    // outside the block that fills it.
    qmsg::BodyReader r(span(meta));
    int32_t pieceMessages = 0, bodyMessages = 0, bodyCount = 0, setMessages = 0, setCount = 0;
    ASSERT_TRUE(r.i32(pieceMessages) && r.i32(bodyMessages) && r.i32(bodyCount) && r.i32(setMessages) && r.i32(setCount));
    EXPECT_EQ(pieceMessages, 5);   // the 40000-byte body takes two
    EXPECT_EQ(bodyMessages, 3);
    EXPECT_EQ(bodyCount, 2);
    EXPECT_EQ(setMessages, 1);
    int32_t n1 = 0;
    std::string_view name1, url1, enc1, opt1;
    ASSERT_TRUE(r.i32(n1) && r.counted(name1) && r.counted(url1) && r.counted(enc1));
    EXPECT_EQ(name1, "b1.html");
    EXPECT_EQ(url1, "b1.html");

    // The nested package: its entry, then its header under the nested entry's id.
    std::string nestedId(reinterpret_cast<const char*>(h.entries[4].id), 20);
    // All 20 bytes of the nested entry's id serve as the correlation id of the inner header. The
    // inner entries then have ids of their own on the same queue, so entryData finds them just as
    // it finds the outer ones.
    const qelqueue::Message* nh = q.find(qmsg::kNestedHeader, nestedId);
    ASSERT_NE(nh, nullptr);
    qmsg::PackageHeader nhd;
    ASSERT_EQ(qmsg::readHeader(span(nh->body), true, nhd), 0u);
    EXPECT_EQ(nhd.description, "inner");
    ASSERT_EQ(nhd.entries.size(), 1u);
    EXPECT_NE(q.entryData(nhd.entries[0].id, qmsg::kTextFile).find(counted("in")), std::string::npos);

    std::string csvData = q.entryData(h.entries[5].id, qmsg::kBinaryFile);
    // named as the entry names the data set (stored as NUMS), as the archive's CSV member is
    EXPECT_EQ(csvData.substr(0, 4 + 13 + 1), i32(6) + counted("Nums.csv") + ",");
    // The name head takes 17 bytes and the comma one. The four bytes at offset 18 are passed over
    // unchecked, and the line with the variable names starts at 22.
    EXPECT_EQ(csvData.substr(18 + 4, 4), "id\r\n");
    EXPECT_EQ(csvData.substr(csvData.size() - 6), "1\r\n2\r\n");

    // The end message carries the package id.
    std::string pid(reinterpret_cast<const char*>(h.packageId), 20);
    const qelqueue::Message* end = q.find(qmsg::kPackageEnd, pid);
    ASSERT_NE(end, nullptr);
    EXPECT_TRUE(end->body.empty());
    // The end message has to be the last one on the queue, after the messages of all entries.
    EXPECT_EQ(q.all.back().type, qmsg::kPackageEnd);
}

// A publish that fails takes off what it put, on a plain queue as on a transactional one: an
// entry that cannot be read, a message over the queue's maximum. What others put stays, and no
// note claims that messages stay.
TEST_P(MsgputTest, AFailedPublishLeavesEveryQueueAsItWas) {
    // Runs four cases: each kind of queue with each kind of failure.
    for (bool transactional : {true, false}) {
        for (bool tooLong : {false, true}) {
            SCOPED_TRACE(std::string(transactional ? "transactional" : "plain") + (tooLong ? ", too long" : ", unreadable"));
            std::string path = newQueue(transactional, tooLong ? 1000 : qelqueue::kDefaultMaxLength);
            int32_t other = open(path, kQueueOpenPut);
            // Stands for another program's message. It is put and its queue closed before the
            // publish, so that the clean-up has something it must not take away.
            ASSERT_EQ(put(other, 100108, "someone else's", "theirs"), 0u);
            EXPECT_EQ(vxQueueClose(other, 0), 0u);
            PackageSpec pkg;
            // The good entry comes first, so that the failure strikes a package that already has
            // an entry which can be sent.
            pkg.entries.push_back(file(ENTRY_TEXT_FILE, "ok.txt", "fine\n"));
            if (tooLong) {
                pkg.entries.push_back(file(ENTRY_BINARY_FILE, "big.bin", std::string(5000, 'b')));
            } else {
                EntrySpec missing;
                missing.kind = ENTRY_BINARY_FILE;
                missing.path = (src_ / "absent.bin").string();
                pkg.entries.push_back(missing);
            }
            // Earlier notes are dropped so that the search below sees only those of this publish.
            host().clearIssuedMessages();
            PublishOutcome out;
            const StatusCode st = publishPackage(host(), pkg, toQueue(path), &out);
            EXPECT_NE(st, 0u);
            if (tooLong) EXPECT_EQ(st, VX_E_QUEUE_TOO_LONG);
            QueueContents q = contents(path);
            // Exactly one message may remain, and its body shows that it is the other program's
            // rather than a leftover of the package.
            ASSERT_EQ(q.all.size(), 1u);
            EXPECT_EQ(q.all[0].body, "theirs");
            for (const auto& m : host().issuedMessages()) EXPECT_EQ(m.find("stay there"), std::string::npos) << m;
            if (tooLong) EXPECT_NE(out.message.find("maximum 1000"), std::string::npos) << out.message;
        }
    }
}

TEST_P(MsgputTest, CorrelationOptionNamesTheHeaderAndEntriesKeepTwentyByteIds) {
    std::string path = newQueue();
    PackageSpec pkg;
    pkg.entries.push_back(file(ENTRY_TEXT_FILE, "a.txt", "a\n"));
    std::string option(40, 'K');
    ASSERT_EQ(publishPackage(host(), pkg, toQueue(path, {{"CORRELATIONID", option}}), nullptr), 0u);
    QueueContents q = contents(path);
    auto headers = q.ofType(qmsg::kPackageHeader);
    ASSERT_EQ(headers.size(), 1u);
    // The header keeps the option's 40 bytes whole, although the ids made for entries have only
    // 20.
    EXPECT_EQ(headers[0]->correlation, option);
    for (const auto& m : q.all) {
        // The size is compared with "at most" because trailing NULs are not stored: the id of a
        // count message, at sequence 0, comes back shorter than 20 bytes.
        if (m.type == double{qmsg::kTextFile}) { EXPECT_LE(m.correlation.size(), 20u); }
    }
    PublishOutcome out;
    EXPECT_EQ(publishPackage(host(), pkg, toQueue(path, {{"CORRELATIONID", std::string(257, 'x')}}), &out),
              PUB_E_QUEUE_CORRELATION_LONG);
}

TEST_P(MsgputTest, ArchiveModeSendsTheArchiveWhole) {
    std::string path = newQueue();
    PackageSpec pkg;
    pkg.description = "archived";
    pkg.entries.push_back(file(ENTRY_TEXT_FILE, "a.txt", std::string(50000, 'a') + "\n"));
    PublishSpec spec = toQueue(path);
    spec.mode = PUBLISH_ARCHIVE;
    spec.archiveName = "pkg.qpk";
    PublishOutcome out;
    ASSERT_EQ(publishPackage(host(), pkg, spec, &out), 0u) << out.failedStep << " " << out.message;
    QueueContents q = contents(path);
    auto headers = q.ofType(qmsg::kPackageHeader);
    ASSERT_EQ(headers.size(), 1u);
    qmsg::PackageHeader h;
    ASSERT_EQ(qmsg::readHeader(span(headers[0]->body), false, h), 0u);
    // The text file does not appear as an entry of its own; the header lists one entry, the
    // archive that contains it.
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.entries[0].wireType, qmsg::kWireArchive);
    EXPECT_EQ(h.entries[0].version, 15);
    std::string data = q.entryData(h.entries[0].id, qmsg::kArchive);
    std::string head = i32(13) + counted("pkg.qpk") + i32(1);
    // This must be an ASSERT: were the data shorter than the head, the substr that cuts the head
    // off below would throw. The head is 20 bytes, four for the type, 12 for the counted "pkg.qpk"
    // and four for the final number.
    ASSERT_EQ(data.substr(0, head.size()), head);
    fs::path zip = fs::path(dir_) / "back.qpk";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before unzip opens it.
    std::ofstream(zip, std::ios::binary) << data.substr(head.size());
    EXPECT_EQ(peers::sh("unzip -tq " + zip.string() + " >/dev/null"), 0);
    EXPECT_EQ(peers::sh("unzip -l " + zip.string() + " | grep -q a.txt"), 0);
}

// Eight publishers at once on one queue, each a process of its own: every publish succeeds (its
// check that the package can be found waits out what other writers' sends hide for a moment),
// and every package is whole.
TEST_P(MsgputTest, EightPublishersAtOnceAllSucceedAndEveryPackageIsWhole) {
    const std::string path = newQueue();
    constexpr int kPublishers = 8, kEach = 12;
    // The letter tells the publisher and the digits at the end tell the package, so a message
    // taken from another package would show in the comparison.
    auto content = [](int p, int k) { return std::string(30000, static_cast<char>('a' + p)) + std::to_string(k); };
    // The pipe is a starting gate. Children block on reading it until all of them exist, which
    // makes their publishes overlap.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kPublishers; ++p) {
        // The source files are written before the fork, so that after the gate opens a child does
        // nothing but publish. Each name contains both numbers and is therefore unique.
        std::vector<PackageSpec> packages;
        for (int k = 0; k < kEach; ++k) {
            PackageSpec pkg;
            pkg.description = std::to_string(p) + "/" + std::to_string(k);
            pkg.entries.push_back(file(ENTRY_BINARY_FILE, "p" + std::to_string(p) + "k" + std::to_string(k), content(p, k)));
            packages.push_back(pkg);
        }
        pid_t child = ::fork();
        if (child == 0) {
            ::close(start[1]);
            char go = 0;
            // One byte lets one child go. An end of file or an error instead of the byte is
            // counted as a failure, which the parent then sees in the exit status.
            int failed = ::read(start[0], &go, 1) == 1 ? 0 : 1;
            for (const PackageSpec& pkg : packages) {
                PublishOutcome out;
                if (publishPackage(host(), pkg, toQueue(path), &out) != 0) {
                    std::fprintf(stderr, "publish %s: %s\n", pkg.description.c_str(), out.message.c_str());
                    ++failed;
                }
            }
            // Leaves without running exit handlers or destructors, so the child neither reports
            // test results nor tears down the fixture it shares with the parent. The status is the
            // number of failures, at most 13, which fits an exit code.
            std::_Exit(failed);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    // Holds as many bytes as there are children; with fewer, a child would go on waiting or find
    // the pipe closed.
    const std::string go(kPublishers, 'g');
    ASSERT_EQ(::write(start[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
    ::close(start[1]);
    for (pid_t c : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(c, &status, 0), c);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed publishes: " << WEXITSTATUS(status);
    }
    QueueContents q = contents(path);
    auto headers = q.ofType(qmsg::kPackageHeader);
    // Eight publishers with twelve packages each make 96 headers, and the next check wants as many
    // end messages.
    ASSERT_EQ(headers.size(), static_cast<size_t>(kPublishers * kEach));
    EXPECT_EQ(q.ofType(qmsg::kPackageEnd).size(), headers.size());
    for (const auto* m : headers) {
        qmsg::PackageHeader h;
        ASSERT_EQ(qmsg::readHeader(span(m->body), false, h), 0u);
        const std::string tag(h.description);
        const std::string data = q.entryData(h.entries.at(0).id, qmsg::kBinaryFile);
        // The description names the package: "3/7" gives publisher 3, since stoi stops at the
        // slash, and package 7 from the rest.
        const std::string want = content(std::stoi(tag), std::stoi(tag.substr(tag.find('/') + 1)));
        // Taking the smaller size keeps the start position from wrapping below zero when the data
        // is too short; the comparison then fails instead of substr throwing.
        EXPECT_EQ(data.substr(data.size() - std::min(data.size(), want.size())), want) << tag;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, MsgputTest, ::testing::Values(Backend::Store, Backend::Broker), backendName);

// A suite of its own, so that the tests below can be instantiated for the store alone. It inherits
// the helpers of MsgputTest but does not run that suite's tests again.
class MsgputStoreTest : public MsgputTest {};

TEST_P(MsgputStoreTest, TwoPublishersOnOneQueueEachPackageIntact) {
    std::string path = newQueue();
    auto package = [&](const std::string& tag) {
        PackageSpec pkg;
        pkg.description = tag;
        // 100000 bytes need at least four messages, since three hold 98301, so the two publishers
        // have room to interleave. The fill byte is the first letter of the tag and shows whose
        // data a message carries.
        pkg.entries.push_back(file(ENTRY_BINARY_FILE, tag + ".bin", std::string(100000, tag[0])));
        return pkg;
    };
    // Both source files must exist before the fork, as each process then publishes only its own
    // package.
    PackageSpec mine = package("parent"), theirs = package("child");
    pid_t child = ::fork();
    if (child == 0) {
        StatusCode st = publishPackage(host(), theirs, toQueue(path), nullptr);
        std::_Exit(st == 0 ? 0 : 1);
    }
    ASSERT_EQ(publishPackage(host(), mine, toQueue(path), nullptr), 0u);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QueueContents q = contents(path);
    auto headers = q.ofType(qmsg::kPackageHeader);
    ASSERT_EQ(headers.size(), 2u);
    for (const auto* m : headers) {
        qmsg::PackageHeader h;
        ASSERT_EQ(qmsg::readHeader(span(m->body), false, h), 0u);
        std::string tag(h.description);
        std::string data = q.entryData(h.entries.at(0).id, qmsg::kBinaryFile);
        EXPECT_EQ(data.substr(data.size() - 100000), std::string(100000, tag[0])) << tag;
    }
}

TEST_P(MsgputStoreTest, UnitsFillMessagesToTheirReserveAndOverlongLinesAreRefused) {
    std::string path = newQueue();
    // Head of "t.txt": 18 bytes; a line fits while 18 + length + 5 + 4 <= 32767.
    for (auto [length, messages] : {std::pair{32740, 1}, std::pair{32741, 2}}) {
        // The first length gives 18 + 32740 + 5 + 4 = 32767 and just fits. One more byte gives
        // 32768, so the line moves to a second message.
        PackageSpec pkg;
        pkg.entries.push_back(file(ENTRY_TEXT_FILE, "t.txt", std::string(static_cast<size_t>(length), 'l') + "\n"));
        ASSERT_EQ(publishPackage(host(), pkg, toQueue(path), nullptr), 0u);
    }
    QueueContents q = contents(path);
    auto headers = q.ofType(qmsg::kPackageHeader);
    ASSERT_EQ(headers.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        qmsg::PackageHeader h;
        ASSERT_EQ(qmsg::readHeader(span(headers[static_cast<size_t>(k)]->body), false, h), 0u);
        int32_t n = 0;
        q.entryData(h.entries[0].id, qmsg::kTextFile, &n);
        // Relies on the headers being in the order of the publishes: the first package has one
        // data message, the second two.
        EXPECT_EQ(n, k + 1);
    }
    // A reference of capacity - 12 bytes: the head and the text fill one message, the NUL the next.
    std::string refQueue = newQueue();
    PackageSpec pkg;
    EntrySpec ref;
    ref.kind = ENTRY_REFERENCE;
    ref.referenceKind = 3;
    // The head has three words, for type, kind and length, which make 12 bytes. Unlike a line of a
    // text file, the reference may be split, so the entry comes to capacity + 1 bytes in two
    // messages.
    ref.reference = std::string(qmsg::kBodyCapacity - 12, 'r');
    pkg.entries.push_back(ref);
    ASSERT_EQ(publishPackage(host(), pkg, toQueue(refQueue), nullptr), 0u);
    QueueContents rq = contents(refQueue);
    qmsg::PackageHeader h;
    ASSERT_EQ(qmsg::readHeader(span(rq.ofType(qmsg::kPackageHeader).at(0)->body), false, h), 0u);
    int32_t n = 0;
    std::string data = rq.entryData(h.entries[0].id, qmsg::kReference, &n);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(data.size(), static_cast<size_t>(qmsg::kBodyCapacity) + 1);
    // A line no message can hold is refused, not cut or overrun.
    std::string longQueue = newQueue(true);
    PackageSpec big;
    big.entries.push_back(file(ENTRY_TEXT_FILE, "long.txt", std::string(40000, 'x') + "\n"));
    PublishOutcome out;
    EXPECT_EQ(publishPackage(host(), big, toQueue(longQueue), &out), PUB_E_QUEUE_UNIT_TOO_LONG);
    EXPECT_TRUE(contents(longQueue).all.empty());
}

TEST_P(MsgputStoreTest, LibraryMembersTravelAsNativeHeadsAndChunks) {
    std::string path = newQueue();
    ASSERT_EQ(data::assignLibrary("MLIB", dir_ + "/mlib"), 0u);
    ASSERT_EQ(data::writeMember("MLIB", "cube", "MDDB", {std::string(1500, 'm'), "short"}), 0u);
    // Eight characters naming the engine and 56 filler bytes make a 64-byte header. The member
    // "bad" has a first record of the same length but other content, so it is the name that gets
    // it refused.
    std::string viewHeader = std::string("QRYVIEW ") + std::string(56, '\1');
    ASSERT_EQ(data::writeMember("MLIB", "vw", "VIEW", {viewHeader, "select"}), 0u);
    ASSERT_EQ(data::writeMember("MLIB", "bad", "VIEW", {std::string(64, 'x')}), 0u);
    auto member = [](int32_t kind, const char* name) {
        EntrySpec e;
        e.kind = kind;
        e.libref = "MLIB";
        e.member = name;
        return e;
    };
    PackageSpec pkg;
    pkg.entries = {member(ENTRY_MDDB, "cube"), member(ENTRY_VIEW, "vw")};
    PublishOutcome out;
    ASSERT_EQ(publishPackage(host(), pkg, toQueue(path), &out), 0u) << out.message;
    QueueContents q = contents(path);
    qmsg::PackageHeader h;
    ASSERT_EQ(qmsg::readHeader(span(q.ofType(qmsg::kPackageHeader).at(0)->body), false, h), 0u);
    ASSERT_EQ(h.entries.size(), 2u);
    EXPECT_EQ(h.entries[0].wireType, 7);
    std::string cube = q.entryData(h.entries[0].id, qmsg::kMddb);
    qmsg::BodyReader r(span(cube));
    int32_t wire = 0, flagWord = 0, chunk = 0;
    int16_t flag = 0;
    std::string_view name;
    // Passes over the fixed part of the head: type, counted name, a flag word, a 16-bit flag and
    // 96 bytes that are not checked. The chunks start directly after it.
    ASSERT_TRUE(r.i32(wire) && r.counted(name) && r.i32(flagWord) && r.i16(flag) && r.skip(24 + 8 + 8 + 56));
    EXPECT_EQ(name, "cube");
    std::string content;
    // Each chunk is a length word and that many bytes. The 1500-byte record exceeds the limit of
    // 1024, so it cannot travel in one chunk; the pieces are joined and compared as 1505 bytes in
    // total, without regard to where records or chunks end.
    while (r.remaining() && r.i32(chunk)) {
        ASSERT_TRUE(chunk > 0 && chunk <= 1024);
        std::string_view bytes;
        ASSERT_TRUE(r.view(static_cast<size_t>(chunk), bytes));
        content.append(bytes);
    }
    EXPECT_EQ(content, std::string(1500, 'm') + "short");
    std::string view = q.entryData(h.entries[1].id, qmsg::kView);
    EXPECT_EQ(view.substr(0, 4), i32(10));
    EXPECT_NE(view.find("QRYVIEW "), std::string::npos);
    EXPECT_NE(view.find("select"), std::string::npos);
    // A catalog: its head, then the export's 80-byte records as a byte stream.
    ASSERT_EQ(data::writeCatalog("MLIB", "formats", {{"one", "SOURCE", "first entry", "data step", 0, 0}}), 0u);
    std::string catQueue = newQueue();
    EntrySpec cat = member(ENTRY_CATALOG, "formats");
    PackageSpec catPkg;
    catPkg.entries = {cat};
    ASSERT_EQ(publishPackage(host(), catPkg, toQueue(catQueue), &out), 0u) << out.message;
    QueueContents cq = contents(catQueue);
    qmsg::PackageHeader ch;
    ASSERT_EQ(qmsg::readHeader(span(cq.ofType(qmsg::kPackageHeader).at(0)->body), false, ch), 0u);
    EXPECT_EQ(ch.entries.at(0).wireType, 12);
    std::string catData = cq.entryData(ch.entries[0].id, qmsg::kCatalog);
    std::string catHead = i32(12) + counted("formats");
    ASSERT_EQ(catData.substr(0, catHead.size()), catHead);
    EXPECT_GT(catData.size(), catHead.size());
    // Only the whole stream has to be a multiple of 80; where the messages cut it is not checked.
    EXPECT_EQ((catData.size() - catHead.size()) % 80, 0u);
    // A view whose header names another engine fails before any message is put.
    std::string other = newQueue(true);
    PackageSpec bad;
    bad.entries = {member(ENTRY_VIEW, "bad")};
    EXPECT_EQ(publishPackage(host(), bad, toQueue(other), nullptr), PUB_E_VIEW_ENGINE);
    EXPECT_TRUE(contents(other).all.empty());
}

// Reads one section record stream: the test walks the layout field by field.
struct DataSetReadBack {
    int32_t variables = 0, observationLength = 0, rowLength = 0, indexFlag = 0, constraintFlag = 0;
    std::vector<std::string> names;
    std::vector<std::string> rows;
    std::vector<std::string> indexNames, constraintNames, checkNames;
    int64_t observations = 0;
};

TEST_P(MsgputStoreTest, DataSetsTravelInBinaryFormWithIndexesConstraintsAndWideRows) {
    std::string path = newQueue();
    ASSERT_EQ(data::assignLibrary("DLIB", dir_ + "/dlib"), 0u);
    data::DataSetSpec ds;
    ds.label = "wide rows";
    // A row takes 8 + 20000 + 20000 = 40008 bytes, more than an ordinary message holds, which
    // forces the larger buffer checked below.
    ds.variables = {data::VariableSpec("id"), data::VariableSpec("text", kVarCharacter, 20000, "long text"),
                    data::VariableSpec("more", kVarCharacter, 20000)};
    ds.rows = {{1.0, std::string(20000, 'a'), std::string("z")}, {2.0, std::string("b"), std::string("y")},
               {3.0, std::string("c"), std::string("x")}};
    ds.indexes = {data::IndexSpec{"id", {"id"}, true, 0}};
    data::ConstraintSpec notNull;
    notNull.kind = kConstraintNotNull;
    notNull.name = "has_id";
    notNull.variables = {"id"};
    data::ConstraintSpec check;
    check.kind = kConstraintCheck;
    check.name = "positive";
    check.check = "id > 0";
    check.message = "ids are positive";
    ds.constraints = {notNull, check};
    ASSERT_EQ(data::createDataSet("DLIB", "Wide", ds), 0u);
    EntrySpec e;
    e.kind = ENTRY_DATASET;
    e.libref = "DLIB";
    e.member = "Wide";
    PackageSpec pkg;
    pkg.entries = {e};
    PublishOutcome out;
    ASSERT_EQ(publishPackage(host(), pkg, toQueue(path), &out), 0u) << out.message;
    QueueContents q = contents(path);
    qmsg::PackageHeader h;
    ASSERT_EQ(qmsg::readHeader(span(q.ofType(qmsg::kPackageHeader).at(0)->body), false, h), 0u);
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.entries[0].wireType, 4);
    EXPECT_EQ(h.entries[0].partCodes, std::vector<int32_t>{qmsg::kDataSet});
    const int32_t version = h.entries[0].version;
    EXPECT_GE(version, 30);

    // The closing message counts the data messages and the observations.
    std::string base(reinterpret_cast<const char*>(h.entries[0].id), 16);
    // Builds the ids as entryData does, but the messages are fetched one by one here, because
    // their boundaries matter and their size passes the limit that entryData checks.
    auto seq = [&](int32_t s) {
        std::string c = base + std::string(4, '\0');
        qmsg::setSequence(reinterpret_cast<uint8_t*>(c.data()), s);
        return c;
    };
    const qelqueue::Message* count = q.find(qmsg::kDataSet, seq(0));
    ASSERT_NE(count, nullptr);
    qmsg::EntryCount n;
    // The count message of a data set has another form, which also carries the number of
    // observations, so the reader is told so and given the entry's version.
    ASSERT_EQ(qmsg::readEntryCount(span(count->body), true, version, n), 0u);
    EXPECT_EQ(n.observations, 3);
    std::vector<std::string> bodies;
    for (int32_t s = 1; s <= n.messages; ++s) {
        const qelqueue::Message* m = q.find(qmsg::kDataSet, seq(s));
        ASSERT_NE(m, nullptr) << s;
        EXPECT_LE(m->body.size(), 40016u + 8u);   // the buffer grew to the row length + 8
        bodies.push_back(m->body);
    }
    // Descriptor.
    qmsg::BodyReader d(span(bodies.at(0)));
    int32_t type = 0, format = 0, length = 0;
    std::string_view name, label;
    ASSERT_TRUE(d.i32(type) && d.i32(format) && d.i32(length) && d.skip(8) && d.counted(name) && d.skip(8) &&
                d.counted(label));
    EXPECT_EQ(type, 4);
    EXPECT_EQ(length, static_cast<int32_t>(bodies[0].size()) - 8);
    EXPECT_EQ(name, "WIDE");   // as the host's header holds it
    EXPECT_EQ(label, "wide rows");
    // Variables: the names in order.
    qmsg::BodyReader v(span(bodies.at(1)));
    int32_t tag = 0, total = 0;
    // The section opens with its tag and a number; then each variable gives name, format, informat
    // and label as counted texts. Only the first variable is read.
    ASSERT_TRUE(v.i32(tag) && v.i32(total));
    EXPECT_EQ(tag, 2);
    std::string_view vname, vfmt, vinf, vlabel;
    ASSERT_TRUE(v.counted(vname) && v.counted(vfmt) && v.counted(vinf) && v.counted(vlabel));
    EXPECT_EQ(vname, "id");
    // Observations: one row of 40008 bytes fills a message of its own.
    EXPECT_EQ(bodies.at(2).substr(0, 4), i32(3));
    EXPECT_EQ(bodies[2].size(), 4u + 40008u);
    // The text value starts at offset 12, after the 4-byte section tag and the 8-byte number of
    // the first variable.
    EXPECT_EQ(bodies[2].substr(12, 3), "aaa");
    // Only the first row's message carries the section tag, so the later rows are four bytes
    // shorter than the 40012 bytes above.
    EXPECT_EQ(bodies.at(3).size(), 40008u);
    EXPECT_EQ(bodies.at(4).size(), 40008u);
    // Indexes, then constraints, each section opened by its tag and read by its count.
    EXPECT_EQ(bodies.at(bodies.size() - 2).substr(0, 8), i32(4) + i32(1));
    // The constraints are the last section, so they are found from the end, whatever number of
    // messages the rows took.
    qmsg::BodyReader k(span(bodies.back()));
    int32_t ktag = 0, kcount = 0, kind = 0;
    std::string_view kname;
    ASSERT_TRUE(k.i32(ktag) && k.i32(kcount) && k.i32(kind) && k.counted(kname));
    EXPECT_EQ(ktag, 5);
    EXPECT_EQ(kcount, 2);
    EXPECT_NE(bodies.back().find("ids are positive"), std::string::npos);
}

TEST_P(MsgputStoreTest, DestinationFiltersChooseEntriesHeadersAndMessages) {
    std::string all = newQueue(), filesOnly = newQueue(), csvBoth = newQueue();
    ASSERT_EQ(data::assignLibrary("FLIB", dir_ + "/flib"), 0u);
    data::DataSetSpec ds;
    ds.variables = {data::VariableSpec("x")};
    ds.rows = {{1.0}};
    ASSERT_EQ(data::createDataSet("FLIB", "D", ds), 0u);
    PackageSpec pkg;
    EntrySpec txt = file(ENTRY_BINARY_FILE, "a.bin", "A");
    txt.mimeType = "application/x-a";
    EntrySpec other = file(ENTRY_BINARY_FILE, "b.bin", "B");
    other.mimeType = "application/x-b";
    EntrySpec csv;
    csv.kind = ENTRY_DATASET;
    csv.libref = "FLIB";
    csv.member = "D";
    csv.asCsv = true;
    EntrySpec ref;
    ref.kind = ENTRY_REFERENCE;
    ref.reference = "r";
    pkg.entries = {txt, other, csv, ref};
    PublishSpec spec;
    spec.to = "QUEUE";
    DestinationSpec d0;   // every kind, but its list would refuse type b: it still gets b's messages
    d0.location = "mqseries://" + all;
    d0.mimeTypes = {"application/x-a"};
    d0.mimeTypeMode = 1;
    d0.names = {"first", "second"};
    DestinationSpec d1;   // only binary files of type a
    d1.location = "mqseries://" + filesOnly;
    // A destination with this mode receives just the kinds listed for it, so the reference stays
    // out of this queue and the next.
    d1.filterMode = kFilterOnlyFlagged;
    d1.kinds = {ENTRY_BINARY_FILE};
    d1.mimeTypes = {"application/x-a"};
    d1.mimeTypeMode = 1;
    DestinationSpec d2;   // data sets and binary files: the CSV data set is listed
    d2.location = "mqseries://" + csvBoth;
    d2.filterMode = kFilterOnlyFlagged;
    d2.kinds = {ENTRY_DATASET, ENTRY_BINARY_FILE};
    spec.destinations = {d0, d1, d2};
    spec.chained = true;   // one publish call: msgput goes through the destinations itself
    PublishOutcome out;
    ASSERT_EQ(publishPackage(host(), pkg, spec, &out), 0u) << out.failedStep << " " << out.message;

    auto header = [&](const std::string& path, QueueContents& q) {
        // The queue's contents go into the caller's variable because the returned header holds
        // views into those bodies; with a local variable they would dangle after the return.
        q = contents(path);
        qmsg::PackageHeader h;
        EXPECT_EQ(qmsg::readHeader(span(q.ofType(qmsg::kPackageHeader).at(0)->body), false, h), 0u);
        return h;
    };
    QueueContents q0, q1, q2;
    qmsg::PackageHeader h0 = header(all, q0), h1 = header(filesOnly, q1), h2 = header(csvBoth, q2);
    // Headers list what the filter and the MIME-type list accept; filter mode 0 gets every file.
    EXPECT_EQ(h0.entries.size(), 3u);   // a.bin, the CSV data set, the reference
    EXPECT_EQ(h0.names, "first,second");
    // Three files with a count message and one data message each. The second file is sent although
    // the header above does not list it, so the header and the messages are filtered separately.
    EXPECT_EQ(q0.ofType(qmsg::kBinaryFile).size(), 2u + 2u + 2u);
    EXPECT_EQ(h1.entries.size(), 1u);
    // The header lists one entry, yet four messages arrive: the CSV data set travels as a binary
    // file and passes here, while b.bin is held back by its MIME type.
    EXPECT_EQ(q1.ofType(qmsg::kBinaryFile).size(), 2u + 2u);   // a.bin, and the CSV data set's messages
    EXPECT_EQ(q1.ofType(qmsg::kReference).size(), 0u);
    ASSERT_EQ(h2.entries.size(), 3u);
    // Without a MIME-type list both files are accepted, and the entries keep the package's order,
    // which puts the CSV data set at index 2.
    EXPECT_EQ(h2.entries[2].mimeType, "application/x-comma-separated-values");
    EXPECT_EQ(h2.partCount, 3);
}

TEST_P(MsgputStoreTest, AFailureBacksOutEveryTransactionalDestination) {
    std::string one = newQueue(true), two = newQueue(true);
    PackageSpec pkg;
    // The readable entry precedes the missing one, so the publish fails only after it has had
    // something to send to both destinations.
    pkg.entries.push_back(file(ENTRY_TEXT_FILE, "ok.txt", "fine\n"));
    EntrySpec missing;
    missing.kind = ENTRY_TEXT_FILE;
    missing.path = (src_ / "absent.txt").string();
    pkg.entries.push_back(missing);
    PublishSpec spec = toQueue(one);
    DestinationSpec second;
    second.location = "mqseries://" + two;
    spec.destinations.push_back(second);
    EXPECT_NE(publishPackage(host(), pkg, spec, nullptr), 0u);
    // One failing entry has to empty both queues, not just the one that was being served when it
    // failed.
    EXPECT_TRUE(contents(one).all.empty());
    EXPECT_TRUE(contents(two).all.empty());
}

INSTANTIATE_TEST_SUITE_P(Store, MsgputStoreTest, ::testing::Values(Backend::Store), backendName);

}  // namespace
