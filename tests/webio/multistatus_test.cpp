// The multistatus walk over replies in the forms real servers send, the property vocabulary,
// foreign properties as name/value text, and hrefs as URLs and names.
#include <gtest/gtest.h>
#include <algorithm>
#include <set>
#include <string>
#include "webio/dav_hrefs.h"
#include "webio/multistatus.h"
#include "webio/web_entries.h"
#include "host/ext_xml/reply_parser.h"
#include "webio/dav_property_set.h"
#include "common/status.h"
#include "tests/net/net_test_support.h"

using namespace nettest;

namespace {

const std::string kNs(davprop::kNamespace);

class MultistatusTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        xml = loadExtension<XmlExtension>(control(), u"vxexml");
    }
    void TearDown() override {
        if (doc) doc->release(doc);
        xml->release(xml);
        HostTest::TearDown();
    }
    StatusCode parse(const std::string& text, DavReplyList& out, const NameValuePair* chain = nullptr) {
        struct Reader {
            XmlReader r;
            const std::string* t;
            bool done;
        } reader{{nullptr, nullptr,
                  [](XmlReader* self, const char** d, int64_t* n) -> StatusCode {
                      auto* rd = reinterpret_cast<Reader*>(self);
                      if (rd->done) return PUB_CB_END_OF_DATA;
                      rd->done = true;
                      *d = rd->t->data();
                      *n = static_cast<int64_t>(rd->t->size());
                      return 0;
                  }},
                 &text, false};
        EXPECT_EQ(xml->parseDocument(xml, kEncodingUtf8, 0, 0, nullptr, &reader.r, &doc), 0u);
        return webParseMultistatus("http://u:secret@h/p/", doc, davprop::kNamespace, chain, out);
    }
    XmlExtension* xml = nullptr;
    XmlDocument* doc = nullptr;
};

std::string value(const DavReplyResponse& r, std::string_view name) {
    for (const auto& p : r.properties)
        if (p.name == name && p.ns == davprop::kNamespace) return p.values.empty() ? "" : std::string(p.values[0].text);
    return "<absent>";
}

// Apache: prefixes renumbered per response, path-only hrefs, properties in any order.
TEST_F(MultistatusTest, ApacheForm) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" xmlns:ns0=\"DAV:\">"
                       "<D:response xmlns:ns1=\"" + kNs + "\"><D:href>/p/</D:href><D:propstat><D:prop>"
                       "<ns1:description>'it''s'</ns1:description><D:resourcetype><D:collection/></D:resourcetype>"
                       "<author>bare</author></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
                       "<D:response xmlns:lp2=\"" + kNs + "\"><D:href>/p/a:b&amp;c'%c3%a9.txt</D:href><D:propstat><D:prop>"
                       "<lp2:position>3</lp2:position><lp2:type>txtfile</lp2:type><D:resourcetype/></D:prop>"
                       "<D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop><lp2:mimeType/></D:prop>"
                       "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response></D:multistatus>";
    DavReplyList r;
    ASSERT_EQ(parse(text, r), 0u);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].collection);
    EXPECT_EQ(value(r[0], "description"), "it''s");
    EXPECT_EQ(r[0].properties.back().name, "author");   // no namespace: kept bare
    EXPECT_FALSE(r[1].collection);
    EXPECT_EQ(value(r[1], "type"), "txtfile");
    EXPECT_EQ(value(r[1], "mimeType"), "<absent>");   // only in the 404 propstat
    EXPECT_EQ(webLastSegment(r[1].href), "a:b&c'\xc3\xa9.txt");
    EXPECT_EQ(webHrefUrl("http://h:8/p/", r[1].href), "http://h:8/p/a%3Ab%26c%27%C3%A9.txt");
}

// lighttpd: default-namespace declaration on each property, upper-case escapes, one line.
TEST_F(MultistatusTest, LighttpdForm) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
                       "<D:href>http://h/p/x%20Y%C3%A9/</D:href><D:propstat><D:prop><version xmlns=\"" + kNs + "\">2</version>"
                       "<other xmlns=\"urn:x\">v</other><plain xmlns=\"\">p</plain><D:resourcetype><D:collection/>"
                       "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
                       "</D:multistatus>";
    DavReplyList r;
    ASSERT_EQ(parse(text, r), 0u);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].collection);
    EXPECT_EQ(value(r[0], "version"), "2");
    ASSERT_EQ(r[0].properties.size(), 2u);   // urn:x is not asked for
    EXPECT_EQ(r[0].properties[1].name, "plain");
    EXPECT_EQ(webLastSegment(r[0].href), "x Y\xc3\xa9");
    EXPECT_TRUE(webSameResource(r[0].href, "/p/x%20y%c3%a9/") == false);
    EXPECT_TRUE(webSameResource(r[0].href, "/p/x%20Y%c3%a9"));
}

TEST_F(MultistatusTest, NoPackageNamespaceAnywhere) {
    std::string text = "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/p/</D:href><D:propstat><D:prop>"
                       "<D:resourcetype><D:collection/></D:resourcetype></D:prop></D:propstat></D:response></D:multistatus>";
    DavReplyList r;
    EXPECT_EQ(parse(text, r), PUB_E_NO_PROPERTIES);
}

// A response as one line: href, collection flag, properties with their values and quotes.
std::string shownResponse(const DavReplyResponse& r) {
    std::string s = std::string(r.href) + (r.collection ? " C" : "");
    for (const auto& p : r.properties) {
        s += " " + std::string(p.ns) + ":" + std::string(p.name);
        for (const auto& v : p.values) s += "=" + std::string(1, v.quote ? v.quote : '-') + std::string(v.text);
    }
    return s;
}

StatusCode keepShown(void* out, const DavReplyResponse& r) {
    static_cast<std::vector<std::string>*>(out)->push_back(shownResponse(r));
    return 0;
}

// The reply parsed as its bytes arrive, cut anywhere, gives what the parsed document gives;
// each response is handed over once its end tag is read.
TEST_F(MultistatusTest, AsItArrivesCutAnywhereAsTheDocument) {
    std::string text = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\" xmlns:q=\"" + kNs + "\">"
                       "<D:response><D:href>/p/</D:href><D:propstat><D:prop><q:type>package</q:type>"
                       "<D:resourcetype><D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                       "</D:propstat></D:response><D:response><D:href> /p/a.txt </D:href><D:propstat><D:status>"
                       "HTTP/1.1 404 Not Found</D:status><D:prop><q:gone>x</q:gone></D:prop></D:propstat><D:propstat>"
                       "<D:prop><q:description>'it''s'</q:description><q:type>txtfile</q:type><other xmlns=\"urn:x\">o"
                       "</other></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
    DavReplyList tree;
    ASSERT_EQ(parse(text, tree), 0u);
    ASSERT_EQ(tree.size(), 2u);
    std::vector<std::string> want{shownResponse(tree[0]), shownResponse(tree[1])};
    EXPECT_EQ(want[0], "/p/ C " + kNs + ":type=-package");
    EXPECT_EQ(want[1], "/p/a.txt " + kNs + ":description='it''s " + kNs + ":type=-txtfile");
    for (size_t cut = 0; cut <= text.size(); cut += 5) {
        std::vector<std::string> got;
        DavMultistatusStream walk(davprop::kNamespace, nullptr, &keepShown, &got);
        std::vector<std::string_view> pieces{std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)};
        ASSERT_EQ(qelnet::soapParseReplyPieces(pieces, kEncodingUtf8, &walk, nullptr), 0u) << cut;
        EXPECT_EQ(walk.walker.finish("http://h/p/"), 0u);
        ASSERT_EQ(got, want) << cut;
    }
}

// One response past the walker's limit (16 MiB held), by its href or by a property's value:
// the walk ends with the reply-too-large status and the response is not handed on.
TEST_F(MultistatusTest, AResponseOverTheLimitIsRefusedAndNotHandedOn) {
    const std::string big(kDavResponseLimit + 1, 'x');
    const std::string head = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\" xmlns:q=\"" + kNs + "\">"
                             "<D:response><D:href>/p/</D:href><D:propstat><D:prop><q:type>package</q:type></D:prop>"
                             "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response><D:response><D:href>";
    struct Row {
        const char* what;
        std::string href, value;
    } rows[] = {{"href", "/p/" + big, "v"}, {"property value", "/p/a.txt", big}};
    for (const Row& row : rows) {
        std::string text = head + row.href + "</D:href><D:propstat><D:prop><q:description>" + row.value +
                           "</q:description></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
                           "</D:multistatus>";
        std::vector<std::string> got;
        DavMultistatusStream walk(davprop::kNamespace, nullptr, &keepShown, &got);
        std::vector<std::string_view> pieces;
        for (size_t at = 0; at < text.size(); at += 16384) pieces.push_back(std::string_view(text).substr(at, 16384));
        EXPECT_EQ(qelnet::soapParseReplyPieces(pieces, kEncodingUtf8, &walk, nullptr), VX_E_DAV_REPLY_TOO_LARGE)
            << row.what;
        ASSERT_EQ(got.size(), 1u) << row.what;   // the package's own response, not the one too large
        EXPECT_EQ(got[0], "/p/ " + kNs + ":type=-package") << row.what;
    }
}

TEST(Vocabulary, WholeWordsOnly) {
    EXPECT_EQ(webLookupProperty("type"), kWordType);
    EXPECT_EQ(webLookupProperty("package"), kWordPackage);
    EXPECT_EQ(webLookupProperty("viewer"), kWordViewer);
    EXPECT_EQ(webLookupProperty("abstract"), kWordAbstract);
    for (const char* w : {"Type", "TYPE", "typ", "types", "binarypackage", "publisherURI", ""})
        EXPECT_EQ(webLookupProperty(w), kWordNone) << w;
}

// Every name the writer may set is a word of the reader's, but the marks of a whole package,
// the lease and the name/value order (read by their own compare) and the publisher's (kept for
// people); every kind's word is one too, and no two names share a word.
TEST(Vocabulary, EveryNameOfThePropertySetIsReadBack) {
    const std::string_view byOwnCompare[] = {davprop::kComplete, davprop::kIncomplete, davprop::kLease,
                                             davprop::kStagedUpdate, davprop::kNameValueOrder, davprop::kPublisherUri, davprop::kPublisherAlias};
    std::set<int32_t> seen;
    auto readBack = [&](std::string_view name) {
        DavWord w = webLookupProperty(name);
        EXPECT_NE(w, kWordNone) << name;
        EXPECT_TRUE(seen.insert(w).second) << name << " shares its word";
    };
    for (std::string_view name : davprop::kAllNames) {
        if (std::find(std::begin(byOwnCompare), std::end(byOwnCompare), name) != std::end(byOwnCompare)) {
            EXPECT_EQ(webLookupProperty(name), kWordNone) << name;
            continue;
        }
        if (name != davprop::kViewer) readBack(name);   // the viewer kind's word below
    }
    for (int32_t kind = 1; kind <= kEntryKindCount; ++kind) readBack(entryKindWord(kind));
    EXPECT_EQ(seen.size(), static_cast<size_t>(kWordViewer));   // every word is some name's
}

// Both web readers take a type's kind by one rule: the kind's word exactly; a piece of an HTML
// set, a text file and anything else are text files (an HTML set is told by a mark of its own).
TEST(Vocabulary, TypeToKind) {
    const std::pair<const char*, int32_t> cases[] = {
        {"package", ENTRY_PACKAGE}, {"dataset", ENTRY_DATASET},     {"binfile", ENTRY_BINARY_FILE},
        {"mddb", ENTRY_MDDB},       {"dmdb", ENTRY_DMDB},           {"fdb", ENTRY_FDB},
        {"view", ENTRY_VIEW},       {"referen", ENTRY_REFERENCE},   {"catalog", ENTRY_CATALOG},
        {"viewer", ENTRY_VIEWER},   {"txtfile", ENTRY_TEXT_FILE},   {"html", ENTRY_TEXT_FILE},
        {"htmlset", ENTRY_TEXT_FILE}, {"Package", ENTRY_TEXT_FILE}, {"binarypackage", ENTRY_TEXT_FILE},
        {"", ENTRY_TEXT_FILE}};
    for (auto [type, kind] : cases) EXPECT_EQ(webEntryKindOfType(type), kind) << type;
}

class NameValueText : public HostTest {};

TEST_F(NameValueText, ForeignPropertiesInServerOrder) {
    HostAllocator* a = control()->hostAllocator;
    char* text = nullptr;
    int32_t length = 0;
    DavReplyProperty author{"author", "urn:x", {{"Smith", 0}}};
    DavReplyProperty quoted{"q", "", {{"abc", '\''}, {"d", 0}}};
    DavReplyProperty bare{"flag", "urn:y", {}};
    for (const auto* p : {&author, &quoted, &bare}) ASSERT_EQ(webAppendNameValue(a, *p, &text, &length), 0u);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), "urn:x:author=Smith q='abc',d urn:y:flag");
    a->free(a, text, length, 0);
}

TEST(Names, UnsafeNamesRefused) {
    for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(webSafeName(bad)) << bad;
    EXPECT_FALSE(webSafeName(std::string_view("a\0b", 3)));
    EXPECT_TRUE(webSafeName("sp ace %#:&'.txt"));
    EXPECT_EQ(webLastSegment("/p/a%2Fb"), "a/b");   // then refused as a name
    EXPECT_EQ(webHrefUrl("http://u:p@h/pkg/", "rel%20x"), "http://u:p@h/pkg/rel%20x");
}

// Members are the collection's path and one more segment, compared decoded; an absolute href
// keeps only its path, and its URL gets the collection's origin.
TEST(Names, MembersOfTheCollectionOnly) {
    const char* pkg = "http://u:p@h:8/dav/my%20pkg/";
    for (const char* in : {"/dav/my%20pkg/a.txt", "/dav/my pkg/a.txt", "/dav/my%20pkg/sub/", "a.txt",
                           "http://other:9/dav/my%20pkg/a.txt", "/dav/my%20pkg/a%2Fb"})
        EXPECT_TRUE(webMemberHref(pkg, in)) << in;
    for (const char* out : {"/other/place/outside.txt", "/dav/my%20pkg/../../x", "/dav/my%20pkg/..", "/dav/my%20pkg/.",
                            "/dav/my%20pkg/%2e%2e", "/dav/my%20pkg/sub/deep.txt", "/dav/my%20pkg/", "/dav/", "/dav/x/a.txt",
                            "../x", "/dav/my%20pkg//", "http://other:9/elsewhere/a.txt"})
        EXPECT_FALSE(webMemberHref(pkg, out)) << out;
    EXPECT_EQ(webHrefUrl(pkg, "http://other:9/dav/my%20pkg/a.txt"), "http://u:p@h:8/dav/my%20pkg/a.txt");
}

}  // namespace
