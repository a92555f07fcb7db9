// Packages whose messages a machine of another data representation put: msgput's messages are
// rewritten as a big-endian Latin-1 sender would have written them (each body through its
// conversion program run in reverse) and must come back as they went in; and messages of a UTF-8
// sender read by a Latin-1 session come back in Latin-1.
#include <optional>
#include "host/datasets/dataset_api.h"
#include "msgformat/body_converter.h"
#include "msgformat/queue_format.h"
#include "tests/msgget/msgget_fixture.h"

using namespace qtest;

namespace {

// Every character here exists in Latin-1 and takes two bytes in UTF-8.
const std::string kAccents = "\xC3\x87" "a, na\xC3\xAFve fa\xC3\xA7" "ade, \xC3\x9C" "bergr\xC3\xB6\xC3\x9F" "e \xC2\xB1\xC2\xBD";

// A view over the string's own bytes, not a copy, so the string has to outlive every use of the
// span.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The bodies a sender of another representation would have put for msgput's messages.
class ForeignSender {
public:
    // The allocator comes from the instance and is kept, because the destructor and every
    // conversion buffer need it again. EXPECT does not stop a constructor, so a failed create is
    // reported and the test runs on.
    ForeignSender(MsgGetInstance* inst, SenderForm form) : a_(inst->allocator) {
        EXPECT_EQ(mgConverterCreate(inst, form, &c_), 0u);
    }
    ~ForeignSender() { mgConverterFree(a_, c_); }

    // Picks the conversion by message type first and by sequence number second. Headers are split
    // into parts, the end message yields no new body, and the rest depend on their place in the
    // entry's run of messages.
    std::optional<std::string> operator()(double type, const std::string& correl, const std::string& body) {
        const auto t = static_cast<int32_t>(type);
        if (t == qmsg::kPackageHeader || t == qmsg::kNestedHeader) return header(body, t == qmsg::kNestedHeader);
        if (t == qmsg::kPackageEnd) return std::nullopt;
        // The sequence number is read out of the correlation id. An id shorter than 20 bytes is
        // not read at all and counts as sequence 0.
        const int32_t seq = correl.size() >= 20 ? qmsg::sequenceOf(reinterpret_cast<const uint8_t*>(correl.data())) : 0;
        // Sequence 0 is handled before the type switch: such a body holds a single count,
        // whichever kind of entry it belongs to.
        if (seq == 0) return run(mgconv::kOneCount, body);
        switch (t) {
        // Text is converted in every message, with one program for the first and another for those
        // that follow. Binary and archive entries have something to convert only in message 1;
        // their later bodies are raw bytes and must pass through untouched.
        case qmsg::kTextFile: return run(seq == 1 ? mgconv::kTextFirst : mgconv::kTextLater, body);
        case qmsg::kBinaryFile: return seq == 1 ? run(mgconv::kBinaryFirst, body) : body;
        case qmsg::kArchive: return seq == 1 ? run(mgconv::kArchiveFirst, body) : body;
        case qmsg::kReference: return reference(body, seq);
        default: ADD_FAILURE() << "unexpected message type " << t; return std::nullopt;
        }
    }

private:
    // Runs one program over the bytes in the reader-to-sender direction. The result is copied out
    // because the buffer is gone when the function returns.
    std::string run(const uint32_t* program, std::string_view in) {
        ConvBuffer out(a_);
        EXPECT_EQ(mgConvertToSender(c_, program, bytesOf(in), out), 0u);
        return std::string(reinterpret_cast<const char*>(out.data().data()), out.data().size());
    }
    // The program expects a four-byte count ahead of the text, so one is put in front and the
    // converted count is cut off again. The accents string goes in as 4 + 38 bytes, comes out as 4
    // + 30, and 30 are returned.
    std::string text(std::string_view native) { return run(mgconv::kOneText, i32(int32_t(native.size())) + std::string(native)).substr(4); }
    // The fixed part, the two counts and the entry list, each by its own program.
    std::string header(const std::string& body, bool nested) {
        qmsg::PackageHeader h;
        EXPECT_EQ(qmsg::readHeader(bytesOf(body), nested, h), 0u);
        // The parsed abstract points into body, so pointer arithmetic gives its offset; the extra
        // 1 steps over the byte that ends it. An abstract of 10 bytes at offset 40 gives end 51:
        // the counts are bytes 51 to 58 and the entry list starts at 59.
        const size_t end = static_cast<size_t>(h.abstract.data() + h.abstract.size() + 1 - body.data());
        return run(nested ? mgconv::kNestedFixed : mgconv::kHeaderFixed, body.substr(0, end)) +
               run(mgconv::kTwoCounts, body.substr(end, 8)) + run(mgconv::kEntryList, body.substr(end + 8));
    }
    // The declared length counts the text's bytes as the sender holds them.
    std::string reference(const std::string& body, int32_t seq) {
        // Only the first message carries the 12-byte head; later ones are text throughout.
        if (seq > 1) return text(body);
        int32_t head[3];
        std::memcpy(head, body.data(), sizeof head);
        const std::string part = text(std::string_view(body).substr(12));
        // Takes off the bytes the text lost in conversion: the short reference shrinks from 57 to
        // 49, so 8 come off. Only this message's loss is known here, so a reference spread over
        // several messages must keep its accents in the first, as the long one below does.
        head[2] -= static_cast<int32_t>(body.size() - 12 - part.size());
        return run(mgconv::kReferenceHead, std::string(reinterpret_cast<const char*>(head), sizeof head)) + part;
    }

    HostAllocator* a_;
    MsgConverter* c_ = nullptr;
};

class MsggetConvertTest : public MsggetFixture {
protected:
    // Rewrites every message of the queue as a big-endian Latin-1 sender; the number rewritten.
    int rewriteAsForeign(const std::string& path) {
        // The form that shapes the bodies and the representation handed to rewriteMessages carry
        // the same three values and must be changed together.
        ForeignSender sender(static_cast<MsgGetInstance*>(ops_.instance), SenderForm{{2, kEncodingLatin1, 0}});
        return rewriteMessages(path, qelqueue::Representation{2, kEncodingLatin1, 0},
                               [&](double t, const std::string& c, const std::string& b) { return sender(t, c, b); });
    }
    // Goes by the length field, not by a terminator; a null pointer reads as empty text.
    std::string textOf(const char* p, int32_t n) { return p ? std::string(p, static_cast<size_t>(n)) : std::string(); }
    std::string retrieveFile(PackageEntry* e, const std::string& name) {
        const std::string target = (fs::path(dir_) / name).string();
        EXPECT_EQ(ops_.retrieveFile(ops_.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath), 0u);
        return readFile(target);
    }
    // The text belongs to the caller, who copies it and then frees it through the host's
    // allocator, giving the size with its terminator. A null answer becomes a marker, so that it
    // cannot pass for an empty reference.
    std::string retrieveReference(PackageEntry* e) {
        uint32_t kind = 0;
        char* text = nullptr;
        EXPECT_EQ(ops_.retrieveReference(ops_.instance, e, &kind, &text), 0u);
        if (!text) return "<none>";
        std::string out(text);
        pubFree(control()->hostAllocator, text, static_cast<int64_t>(out.size()) + 1, 0);
        return out;
    }
};

TEST_P(MsggetConvertTest, BigEndianLatin1MessagesRetrieveIdentically) {
    namespace data = qelhost::data;
    const std::string path = newQueue(false, qelqueue::kDefaultMaxLength, true);
    const std::string lines = kAccents + "\n\n" + std::string(20000, 'x') + kAccents + "\n" + std::string(30000, 'y') +
                              "\n" + kAccents + " end\n";
    std::string bytes;
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256
    // is 1. A lost or swapped block therefore shows in the comparison.
    for (int i = 0; i < 80000; ++i) bytes += static_cast<char>(i * 7 + i / 251);
    PackageSpec pkg;
    pkg.description = kAccents;
    pkg.abstract = "abstract " + kAccents;
    pkg.entries.push_back(file(ENTRY_TEXT_FILE, "lines.txt", lines));
    pkg.entries.back().description = "text " + kAccents;
    pkg.entries.push_back(file(ENTRY_BINARY_FILE, "data.bin", bytes));
    EntrySpec shortRef;
    shortRef.kind = ENTRY_REFERENCE;
    shortRef.referenceKind = REFERENCE_URL;
    shortRef.reference = "http://example.org/" + kAccents;
    pkg.entries.push_back(shortRef);
    EntrySpec longRef = shortRef;
    longRef.reference = kAccents + std::string(70000, 'r');   // three messages
    pkg.entries.push_back(longRef);
    EntrySpec nested;
    nested.kind = ENTRY_PACKAGE;
    nested.nested = std::make_shared<PackageSpec>();
    nested.nested->description = "inner " + kAccents;
    nested.nested->entries.push_back(file(ENTRY_TEXT_FILE, "inner.txt", kAccents + "\n"));
    pkg.entries.push_back(nested);
    ASSERT_EQ(data::assignLibrary("CLIB", dir_ + "/clib"), 0u);
    data::DataSetSpec ds;
    ds.variables = {data::VariableSpec("x"), data::VariableSpec("name", kVarCharacter, 40)};
    // Quarters are exact in binary, so the doubles can be compared for equality later. The 12-byte
    // cut falls between two characters; a cut inside one would leave invalid UTF-8.
    for (int i = 0; i < 2000; ++i) ds.rows.push_back({static_cast<double>(i) / 4, kAccents.substr(0, 12) + std::to_string(i)});
    ASSERT_EQ(data::createDataSet("CLIB", "D", ds), 0u);
    EntrySpec csv;
    csv.kind = ENTRY_DATASET;
    csv.libref = "CLIB";
    csv.member = "D";
    csv.asCsv = true;
    pkg.entries.push_back(csv);
    publish(path, pkg);
    // Without this, a rewrite that touched nothing would let the checks below pass on msgput's own
    // bodies.
    EXPECT_GT(rewriteAsForeign(path), 15);

    auto packages = openAll(path);
    ASSERT_EQ(packages.size(), 1u);
    PackageHandle* p = packages[0];
    EXPECT_EQ(textOf(p->description, p->descriptionLength), kAccents);
    EXPECT_EQ(textOf(p->abstract, p->abstractLength), pkg.abstract);
    ASSERT_EQ(p->entryCount, 6);
    EXPECT_EQ(textOf(entry(p, 0)->description, entry(p, 0)->descriptionLength), "text " + kAccents);
    EXPECT_EQ(retrieveFile(entry(p, 0), "lines.txt"), lines);
    EXPECT_EQ(retrieveFile(entry(p, 1), "data.bin"), bytes);
    EXPECT_EQ(retrieveReference(entry(p, 2)), shortRef.reference);
    EXPECT_EQ(retrieveReference(entry(p, 3)), longRef.reference);

    PackageHandle* inner = nullptr;
    ASSERT_EQ(ops_.openNestedPackage(ops_.instance, entry(p, 4), &inner), 0u);
    // The test hangs the opened inner package on its parent itself; the removal at the end is
    // handed only the parent.
    p->nestedPackages = inner;
    EXPECT_EQ(textOf(inner->description, inner->descriptionLength), "inner " + kAccents);
    EXPECT_EQ(retrieveFile(inner->entries, "inner.txt"), kAccents + "\n");

    ASSERT_EQ(data::assignLibrary("OUTLIB", dir_ + "/outlib"), 0u);
    ASSERT_EQ(ops_.retrieveDataSet(ops_.instance, entry(p, 5), "OUTLIB  ", 0, nullptr), 0u);
    data::DataSetSpec back;
    ASSERT_EQ(data::readDataSet("OUTLIB", "D", back), 0u);
    ASSERT_EQ(back.rows.size(), ds.rows.size());
    // The first and last rows, where x is 0 and 499.75.
    for (size_t r : {size_t{0}, size_t{1999}}) {
        EXPECT_EQ(std::get<double>(back.rows[r][0]), std::get<double>(ds.rows[r][0]));
        std::string text = std::get<std::string>(back.rows[r][1]);
        // Trailing blanks of the 40-byte column are cut before comparing. Each value written ends
        // in a digit, so the trim cannot eat into it.
        EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1), std::get<std::string>(ds.rows[r][1]));
    }
    // Removal reads the converted counts too: the package and its nested one go whole.
    EXPECT_EQ(ops_.deletePackage(ops_.instance, unlink(p), nullptr, nullptr), 0u);
    EXPECT_EQ(messages(path), 0u);
}

TEST_P(MsggetConvertTest, AnArchivePackageOfAnotherRepresentationOpensThroughTheArchiveReader) {
    const std::string path = newQueue(false, qelqueue::kDefaultMaxLength, true);
    // 50,040 bytes, with accents that must come back as UTF-8: they travel inside the archive,
    // while the description is converted as header text.
    const std::string lines = kAccents + "\n" + std::string(50000, 'a') + "\n";
    PackageSpec pkg;
    pkg.description = "archived " + kAccents;
    pkg.entries.push_back(file(ENTRY_TEXT_FILE, "a.txt", lines));
    publish(path, pkg, {}, true);
    EXPECT_GE(rewriteAsForeign(path), 3);   // header, count and archive messages
    auto packages = openAll(path);
    ASSERT_EQ(packages.size(), 1u);
    ASSERT_NE(packages[0]->forward, nullptr);   // zipget's record
    EXPECT_EQ(textOf(packages[0]->description, packages[0]->descriptionLength), pkg.description);
    EXPECT_EQ(retrieveFile(packages[0]->entries, "a.txt"), lines);
}

INSTANTIATE_TEST_SUITE_P(Backends, MsggetConvertTest, ::testing::Values(Backend::Store, Backend::Broker), backendName);

// A suite of its own, so that it can be instantiated for other backends than its base while using
// the same helpers.
class MsggetLatin1SessionTest : public MsggetConvertTest {};

// The other way: a UTF-8 sender's package read by a Latin-1 session comes back in Latin-1.
TEST_P(MsggetLatin1SessionTest, AUtf8SendersTextsComeBackInLatin1) {
    const std::string path = newQueue(false, qelqueue::kDefaultMaxLength, true);
    PackageSpec pkg;
    pkg.description = kAccents;
    pkg.entries.push_back(file(ENTRY_TEXT_FILE, "t.txt", kAccents + "\n" + kAccents + "\n"));
    EntrySpec ref;
    ref.kind = ENTRY_REFERENCE;
    ref.referenceKind = REFERENCE_URL;
    ref.reference = kAccents;
    pkg.entries.push_back(ref);
    publish(path, pkg);

    // The package is already published by the UTF-8 session. The instance is ended before its
    // host, and the table is cleared so that no pointer into the old instance remains; the new one
    // is then made with the new host's allocator.
    ASSERT_EQ(ops_.terminate(ops_.instance), 0u);
    ops_ = {};
    endHost();
    qelhost::HostConfig config;
    config.sessionEncoding = kEncodingLatin1;
    startHost(config);
    ASSERT_EQ(msggetInstantiate(control()->hostAllocator, &ops_, nullptr, nullptr), 0u);
    std::string latin1;
    // The expected text is made by the host's transcoder, apart from the reader under test; 38
    // bytes become 30.
    ASSERT_EQ(qelhost::transcode(kEncodingUtf8, kEncodingLatin1, kAccents, latin1), 0u);
    ASSERT_EQ(latin1.size(), kAccents.size() - 8);   // the eight two-byte characters take one each

    auto packages = openAll(path);
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(textOf(packages[0]->description, packages[0]->descriptionLength), latin1);
    EXPECT_EQ(retrieveFile(entry(packages[0], 0), "t.txt"), latin1 + "\n" + latin1 + "\n");
    EXPECT_EQ(retrieveReference(entry(packages[0], 1)), latin1);
}

INSTANTIATE_TEST_SUITE_P(Store, MsggetLatin1SessionTest, ::testing::Values(Backend::Store), backendName);

}  // namespace
