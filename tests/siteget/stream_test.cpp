// The Stream decoder: base64 split anywhere by the XML parser decodes as a whole; whitespace
// is skipped; padding ends the content; bad characters and cut groups are refused. The reply
// handlers: list rows, paging, error elements and the Stream handed to a sink.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "webio/body_sinks.h"
#include "siteget/base64_stream.h"
#include "siteget/site_requests.h"
#include "tests/support/host_fixture.h"

namespace {

struct Decoded {
    bool ok;
    std::string bytes;
};

Decoded decodeInPieces(std::string_view text, size_t piece) {
    Base64Stream s;
    Decoded d{true, {}};
    for (size_t at = 0; at < text.size() && d.ok; at += piece) d.ok = s.feed(text.substr(at, piece), d.bytes);
    d.ok = d.ok && s.complete();
    return d;
}

TEST(SiteStream, DecodesAcrossAnySplit) {
    const std::string text = "SGVsbG8sIFNoYXJlUG9pbnQh";   // "Hello, SharePoint!"
    for (size_t piece = 1; piece <= text.size(); ++piece) {
        Decoded d = decodeInPieces(text, piece);
        EXPECT_TRUE(d.ok) << piece;
        EXPECT_EQ(d.bytes, "Hello, SharePoint!") << piece;
    }
}

TEST(SiteStream, Cases) {
    struct Case {
        const char* text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"", true, ""},
        {"QQ==", true, "A"},
        {"QUI=", true, "AB"},
        {"QUJD", true, "ABC"},
        {"QU\nJD\r\n", true, "ABC"},          // line breaks and blanks anywhere
        {"QQ==QUJD", true, "A"},              // what follows a padded group is not content
        {"QUJDR", false, "ABC"},              // five characters: a group cut short
        {"Q===", false, ""},                  // padding in the second place
        {"QU*D", false, ""},                  // outside the alphabet
        {"QQ=A", false, ""},                  // a character after padding inside a group
        {"AAAA", true, std::string(3, '\0')},
    };
    for (const Case& c : cases) {
        Decoded d = decodeInPieces(c.text, 1000);
        EXPECT_EQ(d.ok, c.ok) << c.text;
        EXPECT_EQ(d.bytes, c.bytes) << c.text;
    }
}

}  // namespace

// ---- the reply handlers, as the SOAP call drives them ----

namespace {

// Names are compared through the host's case table.
class SiteReplyHandlers : public HostTest {};

StatusCode start(SiteReply& r, const char* name, std::vector<XmlAttributeRecord> attributes = {}) {
    return sitegetOnStartElement(&r.handlers, nullptr, 0, nullptr, 0, name, static_cast<int64_t>(std::strlen(name)),
                                 nullptr, 0, static_cast<int32_t>(attributes.size()), 0, attributes.data());
}
StatusCode text(SiteReply& r, std::string_view t) {
    return sitegetOnText(&r.handlers, t.data(), static_cast<int64_t>(t.size()));
}
StatusCode end(SiteReply& r) { return sitegetOnEndElement(&r.handlers, nullptr, 0, nullptr, 0, nullptr, 0); }
XmlAttributeRecord attribute(const char* name, const char* value) {
    XmlAttributeRecord a{};
    a.name = name;
    a.nameLength = static_cast<int32_t>(std::strlen(name));
    a.value = value;
    a.valueLength = static_cast<int32_t>(std::strlen(value));
    return a;
}

TEST_F(SiteReplyHandlers, StreamPiecesReachTheSinkWhole) {
    struct Case {
        std::vector<std::string> pieces;
        bool text;
        StatusCode status;
        std::string bytes;
    } cases[] = {
        {{"QUJ", "DRE", "U="}, false, 0, "ABCDE"},
        {{"YQ0K", "Yg0", "K"}, true, 0, "a\nb\n"},        // CR LF made LF, the CR split from its LF
        {{"YQ0="}, true, 0, "a\r"},                      // a CR at the very end stays
        {{"QUJDR"}, false, PUB_E_SITE_DECODE, "ABC"},    // cut short
        {{"QU!D"}, false, PUB_E_SITE_DECODE, ""},
    };
    for (const Case& c : cases) {
        DavMemorySink sink;
        SiteReply r;
        sitegetInitReply(r);
        r.sink = &sink.head;
        r.sinkKept = &sink.kept;
        r.dropCr = c.text;
        ASSERT_EQ(start(r, "Stream"), 0u);
        StatusCode st = 0;
        for (const std::string& p : c.pieces)
            if (!st) st = text(r, p);
        if (!st) st = end(r);
        EXPECT_EQ(st ? r.kept : 0u, c.status) << c.pieces[0];
        EXPECT_EQ(st != 0, c.status != 0) << c.pieces[0];
        EXPECT_EQ(sink.data, c.bytes) << c.pieces[0];
        EXPECT_TRUE(r.sawStream);
    }
}

TEST_F(SiteReplyHandlers, RowsPagingAndErrors) {
    std::vector<SiteListRow> rows;
    SiteReply r;
    sitegetInitReply(r);
    r.rows = &rows;
    start(r, "data", {attribute("ListItemCollectionPositionNext", "Paged=TRUE&p_ID=7")});
    start(r, "row", {attribute("ows_FileRef", "3;#sites/a/L/p"), attribute("ows_ID", "3"),
                     attribute("ows_QELposition", "2.00000000000000"), attribute("OWS_qeltype", "package"),
                     attribute("ows_Title", "x")});
    start(r, "row", {attribute("ows_FileRef", "4;#")});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(r.nextPage, "Paged=TRUE&p_ID=7");
    EXPECT_EQ(rows[0].path, "sites/a/L/p");
    EXPECT_EQ(rows[0].id, "3");
    ASSERT_EQ(rows[0].fields.size(), 2u);
    EXPECT_EQ(rows[0].fields[1].first, "type");
    EXPECT_FALSE(rows[1].hasPath);
    // An error text alone gives the code "Unknown"; a real code replaces it.
    start(r, "ErrorText");
    text(r, "went\nwrong");
    end(r);
    EXPECT_EQ(r.errorCode, "Unknown");
    EXPECT_EQ(r.errorText, "went wrong");
    start(r, "ErrorCode");
    text(r, "0x81020016");
    EXPECT_EQ(r.errorCode, "0x81020016");
    // A server's error code or text is shown, never kept whole: 4 KiB of each at most.
    SiteReply big;
    sitegetInitReply(big);
    start(big, "ErrorCode");
    text(big, std::string(100000, 'c'));
    start(big, "ErrorString");
    text(big, std::string(100000, 't'));
    EXPECT_EQ(big.errorCode.size(), 4096u);
    EXPECT_EQ(big.errorText.size(), 4096u);
}

}  // namespace
