// The package message format: headers written and read back, bounded writing and reading.
#include <gtest/gtest.h>
#include <cstring>
#include "msgformat/queue_format.h"
#include "common/status.h"

using namespace qmsg;

namespace {

std::span<const uint8_t> span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

PackageHeader sampleHeader(bool nested) {
    PackageHeader h;
    h.nested = nested;
    std::memset(h.packageId, 0x5a, 16);
    h.expiration = {12, 31, 2030, 23, 59, 58.25};
    h.creation = {1, 2, 2026, 3, 4, 5.5};
    h.names = "QM1/A,QM1/B";
    h.description = "desc";
    h.abstract = "abs";
    h.partCount = 6;
    HeaderEntry html;
    html.wireType = 3;
    std::memset(html.id, 0x11, 16);
    html.version = 32;
    html.mimeType = "text/html";
    html.partCodes = {kHtmlMeta, kHtmlBody, kHtmlBody, kHtmlFrame, kHtmlFrameset};
    HeaderEntry file;
    file.wireType = 5;
    file.nameValue = "k=v";
    file.partCodes = {kTextFile};
    h.entries = {html, file};
    return h;
}

TEST(QueueFormat, HeadersReadBackAndNestedOnesHaveNoPackageId) {
    for (bool nested : {false, true}) {
        GrowingBody body;
        PackageHeader h = sampleHeader(nested);
        writeHeader(h, body);
        PackageHeader back;
        ASSERT_EQ(readHeader(span(body.data()), nested, back), 0u);
        EXPECT_EQ(back.expiration.year, 2030);
        EXPECT_EQ(back.expiration.seconds, 58.25);
        EXPECT_EQ(back.creation.minute, 4);
        EXPECT_EQ(back.names, "QM1/A,QM1/B");
        EXPECT_EQ(back.description, "desc");
        EXPECT_EQ(back.nameValue, "");
        EXPECT_EQ(back.partCount, 6);
        ASSERT_EQ(back.entries.size(), 2u);
        EXPECT_EQ(back.entries[0].partCodes, h.entries[0].partCodes);
        EXPECT_EQ(back.entries[0].version, 32);
        EXPECT_EQ(std::memcmp(back.entries[0].id, h.entries[0].id, kIdLength), 0);
        EXPECT_EQ(back.entries[1].nameValue, "k=v");
        if (!nested) { EXPECT_EQ(std::memcmp(back.packageId, h.packageId, kIdLength), 0); }
        // The expiration month follows the format version directly in a nested header.
        int32_t month = 0;
        std::memcpy(&month, body.data().data() + 4 + 5 + 4 + (nested ? 0 : kIdLength), 4);
        EXPECT_EQ(month, 12);
        // Every cut refuses cleanly; the other header kind's reading never succeeds wrongly.
        for (size_t cut = 0; cut < body.data().size(); ++cut)
            EXPECT_EQ(readHeader(span(body.data().substr(0, cut)), nested, back), PUB_E_QUEUE_MSG_BAD) << cut;
    }
}

TEST(QueueFormat, ForeignVersionsAndImpossibleCountsAreRefused) {
    GrowingBody body;
    writeHeader(sampleHeader(false), body);
    std::string bytes = body.data();
    PackageHeader back;
    int32_t two = 2;
    std::memcpy(bytes.data() + 9, &two, 4);
    EXPECT_EQ(readHeader(span(bytes), false, back), PUB_E_PACKAGE_VERSION);
    // An entry count no body could hold is refused before anything is allocated.
    GrowingBody empty;
    PackageHeader h = sampleHeader(true);
    h.entries.clear();
    writeHeader(h, empty);
    std::string b = empty.data();
    int32_t huge = 0x7fffffff;
    std::memcpy(b.data() + b.size() - 4, &huge, 4);
    EXPECT_EQ(readHeader(span(b), true, back), PUB_E_QUEUE_MSG_BAD);
    // A counted text whose count runs past the end, or is below 1.
    std::string t("\x09\x00\x00\x00" "abc", 7);
    BodyReader r(span(t));
    std::string_view v;
    EXPECT_FALSE(r.counted(v));
    std::string z("\x00\x00\x00\x00", 4);
    BodyReader r0(span(z));
    EXPECT_FALSE(r0.counted(v));
    EntryCount c;
    std::string counts("\x03\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00", 12);
    ASSERT_EQ(readEntryCount(span(counts), true, 32, c), 0u);
    EXPECT_EQ(c.messages, 3);
    EXPECT_EQ(c.observations, 7);
    EXPECT_EQ(readEntryCount(span(counts.substr(0, 8)), true, 32, c), PUB_E_QUEUE_MSG_BAD);
    ASSERT_EQ(readEntryCount(span(counts.substr(0, 8)), true, 31, c), 0u);
}

TEST(QueueFormat, WriterAppendsOnlyWhatFitsAndSequencesAreBigEndian) {
    uint8_t buf[16];
    BodyWriter w(buf, sizeof buf);
    EXPECT_TRUE(w.i32(5));
    EXPECT_TRUE(w.counted("abcdefg"));   // 4 + 7 + 1 = 12: exactly full
    EXPECT_EQ(w.room(), 0);
    EXPECT_FALSE(w.u8(1));
    EXPECT_FALSE(w.counted(""));
    EXPECT_EQ(w.position(), 16);
    uint8_t id[kIdLength] = {};
    setSequence(id, 1);
    EXPECT_EQ(id[16], 0);
    EXPECT_EQ(id[19], 1);
    setSequence(id, 0x01020304);
    EXPECT_EQ(id[16], 1);
    EXPECT_EQ(sequenceOf(id), 0x01020304);
    EXPECT_EQ(wireTypeOfKind(12), kWireViewer);
    EXPECT_EQ(wireTypeOfKind(7), 8);
}

}  // namespace
