// The XML reply reader's bounds: every hostile shape (deep nesting, many attributes, a long name,
// value or comment, CDATA without end) ends within seconds at a flat memory figure, through the
// parser fed as a reply arrives and through the tree parser; what a well-formed reply says
// comes through unchanged wherever its bytes are cut.
#include <ctime>
#include <fstream>
#include <functional>
#include "host/ext_xml/reply_parser.h"
#include "host/ext_xml/xml_bounds.h"
#include "host/net_shared/xml_document.h"
#include "tests/net/net_test_support.h"
#include "tests/peers/watchdog.h"

using namespace nettest;

namespace {

// Time bounds tell a bounded reader from one that grows with the square of the reply; the
// sanitizer build runs several times slower. They count this process's CPU time, which a
// machine busy with other work does not stretch as it does the clock on the wall.
#if defined(QEL_SANITIZED)
constexpr double kSlow = 8;
#else
constexpr double kSlow = 1;
#endif

// Peak memory of this process since the last reset (kB).
long peakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Handlers that keep the events as text: "<name", ">", "text".
struct Events : XmlHandlers {
    std::string seen;
    size_t longestText = 0;
    Events() : XmlHandlers{} {
        onStartElement = reinterpret_cast<void*>(+[](XmlHandlers* h, const char*, int64_t, const char*, int64_t,
                                                     const char* local, int64_t localLength, const char*, int64_t,
                                                     int32_t count, int32_t, const XmlAttributeRecord* a) -> StatusCode {
            auto* e = static_cast<Events*>(h);
            e->seen += "<" + std::string(local, static_cast<size_t>(localLength));
            for (int32_t i = 0; i < count; ++i)
                e->seen += " " + std::string(a[i].name, static_cast<size_t>(a[i].nameLength)) + "=" +
                           std::string(a[i].value, static_cast<size_t>(a[i].valueLength));
            return 0;
        });
        onEndElement = reinterpret_cast<void*>(+[](XmlHandlers* h, const char*, int64_t, const char*, int64_t,
                                                   const char*, int64_t) -> StatusCode {
            static_cast<Events*>(h)->seen += ">";
            return 0;
        });
        onCharacters = reinterpret_cast<void*>(+[](XmlHandlers* h, const char* text, int64_t length) -> StatusCode {
            auto* e = static_cast<Events*>(h);
            e->longestText = std::max(e->longestText, static_cast<size_t>(length));
            if (e->seen.size() < 4096) e->seen.append(text, static_cast<size_t>(length));
            return 0;
        });
    }
};

struct Shape {
    const char* name;
    std::string head;
    std::string piece;            // repeated until the reader stops (or `pieces` times)
    int64_t pieces = -1;
    std::string tail;
    StatusCode status;
    const char* why;
};

// `unit` repeated to at least 64 KiB.
std::string repeated(const std::string& unit) {
    std::string s;
    while (s.size() < 65536) s += unit;
    return s;
}

std::vector<Shape> hostileShapes() {
    const std::string ms = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
    std::string attrs;
    for (int i = 0; i < 1000; ++i) attrs += "a" + std::to_string(i) + "=\"\" ";
    return {
        {"deep", ms, repeated("<a>"), -1, "", VX_E_XML_LIMIT, "elements nested deeper than 256"},
        {"attributes", "<D:multistatus xmlns:D=\"DAV:\" ", attrs, -1, "", VX_E_XML_LIMIT,
         "more than 512 attributes on one element"},
        {"name", ms + "<D:response", std::string(65536, 'x'), -1, "", VX_E_XML_LIMIT, "a name longer than 1024 bytes"},
        {"value", "<D:multistatus xmlns:D=\"DAV:\" v=\"", std::string(65536, 'x'), -1, "", VX_E_XML_LIMIT,
         "an attribute value longer than 1048576 bytes"},
        {"comment", ms + "<!--", std::string(65536, 'x'), -1, "", VX_E_XML_LIMIT,
         "a tag, comment or processing instruction longer than 4194304 bytes"},
        {"doctype", "<!DOCTYPE r [<!ENTITY e \"", std::string(65536, 'x'), -1, "", VX_E_XML_PARSE,
         "a document type declaration"},
        {"utf-16", std::string("\xff\xfe<\0r\0", 6), std::string(65536, '\0'), -1, "", VX_E_XML_LIMIT,
         "a document in UTF-16 or UCS-4"},
        // Well-formed: a text of 16 MiB in a CDATA section, taken in pieces (fed to libxml2 as it
        // is, 16 MiB cost it 27 s, 64 MiB 440 s).
        {"cdata", ms + "<D:response><D:href><![CDATA[", repeated("]<&x"), 256,
         "]]></D:href></D:response></D:multistatus>", 0, ""},
    };
}

// Fed as a reply arrives, in the pieces curl hands over, until the reader stops.
TEST_F(HostTest, EveryShapeOfAHostileReplyEndsAtItsBoundInFlatMemory) {
    peers::Watchdog dog(120);
    for (const Shape& shape : hostileShapes()) {
        SCOPED_TRACE(shape.name);
        LineJournal journal;
        Events events;
        resetPeak();
        long before = peakKiB();
        std::clock_t start = std::clock();
        qelnet::ReplyStream* s = qelnet::replyStreamCreate(kEncodingUtf8, &events, &journal, "the test's reply");
        bool going = qelnet::replyStreamFeed(s, shape.head.data(), shape.head.size());
        int64_t fed = 0;
        // A reader that never stopped would be fed 3 GiB (the largest SOAP reply taken).
        for (; going && fed < (int64_t{3} << 30) && (shape.pieces < 0 || fed / static_cast<int64_t>(shape.piece.size()) < shape.pieces);
             fed += static_cast<int64_t>(shape.piece.size()))
            for (size_t at = 0; going && at < shape.piece.size(); at += 16384)
                going = qelnet::replyStreamFeed(s, shape.piece.data() + at, std::min<size_t>(16384, shape.piece.size() - at));
        if (going) going = qelnet::replyStreamFeed(s, shape.tail.data(), shape.tail.size());
        StatusCode st = qelnet::replyStreamFinish(s);
        qelnet::replyStreamRelease(s);
        double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        EXPECT_EQ(st, shape.status) << journal.all();
        EXPECT_LT(seconds, 5.0 * kSlow);
        EXPECT_LT(peakKiB() - before, 64 * 1024);
        if (shape.status) {
            std::string said = qelhost::formatMessage(shape.status, {});
            EXPECT_NE(said.find(std::string("the test's reply: ") + shape.why), std::string::npos) << said;
        } else {
            EXPECT_LE(events.longestText, size_t{1} << 21);   // the text came in pieces
        }
    }
}

// The tree parser (a PROPFIND reply kept whole) keeps the same bounds; libxml2's own would cost
// time with the square of the attributes.
TEST_F(HostTest, ATreeReplyKeepsTheSameBounds) {
    peers::Watchdog dog(60);
    std::string attrs = "<r";
    for (int i = 0; i < 30000; ++i) attrs += " a" + std::to_string(i) + "=\"\"";
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "<a>";
    struct Case {
        std::string text;
        StatusCode status;
        const char* why;
    } cases[] = {
        {attrs + "/>", VX_E_XML_LIMIT, "more than 512 attributes on one element"},
        {deep, VX_E_XML_LIMIT, "elements nested deeper than 256"},
        {"<" + std::string(2000, 'n') + "/>", VX_E_XML_LIMIT, "a name longer than 1024 bytes"},
        {"<r v=\"" + std::string(size_t{2} << 20, 'v') + "\"/>", VX_E_XML_LIMIT, "an attribute value longer than"},
        {"<!DOCTYPE r><r/>", VX_E_XML_PARSE, "a document type declaration"},
    };
    for (const Case& c : cases) {
        LineJournal journal;
        XmlDocument* doc = nullptr;
        std::clock_t start = std::clock();
        EXPECT_EQ(qelnet::parseXml(c.text, kEncodingUtf8, 0, &journal, &doc, "WebDAV multistatus reply to PROPFIND u"),
                  c.status) << c.why;
        EXPECT_LT(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, 2.0 * kSlow) << c.why;
        EXPECT_EQ(doc, nullptr);
        std::string said = qelhost::formatMessage(c.status, {});
        EXPECT_NE(said.find(std::string("WebDAV multistatus reply to PROPFIND u: ") + c.why), std::string::npos) << said;
    }
}

// Each bound at its limit is read and one past it refused, naming the bound, by the guard, the
// parser fed as a reply arrives and the tree parser alike.
TEST_F(HostTest, EachBoundTakesItsLimitAndRefusesOneMore) {
    peers::Watchdog dog(static_cast<unsigned>(60 * kSlow));
    const qelnet::XmlLimits limits;
    auto attributes = [](size_t n) {
        std::string tag = "<r";
        for (size_t i = 0; i < n; ++i) tag += " a" + std::to_string(i) + "=''";
        return tag + "/>";
    };
    // A start tag of exactly n bytes, '<' to '>': four long values and blanks to fill.
    auto tag = [&](size_t n) {
        const size_t value = limits.value - 8, fixed = 4 + 4 * (value + 6);
        std::string t = "<r";
        for (int i = 0; i < 4; ++i) t += " a" + std::to_string(i) + "=\"" + std::string(value, 'v') + "\"";
        return t + std::string(n - fixed, ' ') + "/>";
    };
    struct Bound {
        const char* why;
        size_t limit;
        std::function<std::string(size_t)> document;
    } bounds[] = {
        {"elements nested deeper than 256", static_cast<size_t>(limits.depth),
         [](size_t n) {
             std::string d;
             for (size_t i = 0; i < n; ++i) d += "<a>";
             for (size_t i = 0; i < n; ++i) d += "</a>";
             return d;
         }},
        {"more than 512 attributes on one element", static_cast<size_t>(limits.attributes), attributes},
        {"a name longer than 1024 bytes", limits.name, [](size_t n) { return "<" + std::string(n, 'n') + "/>"; }},
        {"an attribute value longer than 1048576 bytes", limits.value,
         [](size_t n) { return "<r v=\"" + std::string(n, 'v') + "\"/>"; }},
        {"a tag, comment or processing instruction longer than 4194304 bytes", limits.markup, tag},
        {"a tag, comment or processing instruction longer than 4194304 bytes", limits.markup,
         [](size_t n) { return "<r><!--" + std::string(n - 7, 'c') + "--></r>"; }},
    };
    for (const Bound& b : bounds)
        for (size_t n : {b.limit, b.limit + 1}) {
            SCOPED_TRACE(std::string(b.why) + " at " + std::to_string(n));
            const std::string doc = b.document(n);
            const bool within = n == b.limit;
            std::string why;
            bool form = true;
            EXPECT_EQ(qelnet::xmlWithinBounds(doc, &why, &form), within);
            EXPECT_EQ(why, within ? "" : b.why);
            EXPECT_FALSE(form);
            LineJournal journal;
            Events events;
            EXPECT_EQ(qelnet::soapParseReply(doc, kEncodingUtf8, &events, &journal), within ? 0u : VX_E_XML_LIMIT)
                << journal.all();
            XmlDocument* tree = nullptr;
            EXPECT_EQ(qelnet::parseXml(doc, kEncodingUtf8, 0, &journal, &tree, "r"), within ? 0u : VX_E_XML_LIMIT)
                << journal.all();
            if (tree) tree->release(tree);
        }
}

// The faults of form libxml2 calls only "not well-formed" are named as the bounds are, wherever
// the reply is cut; their harmless neighbours are read as they stand.
TEST_F(HostTest, ANulANulReferenceAndAStrayCdataEndAreNamed) {
    const char* kNul = "a NUL byte, which no XML document holds";
    const struct {
        std::string doc;
        const char* why;   // empty: well-formed, giving `text`
        const char* text;
    } cases[] = {
        {std::string("<r>ab\0c</r>", 11), kNul, ""},
        {std::string("<r><![CDATA[a\0]]></r>", 21), kNul, ""},
        {"<r>x&#0;y</r>", "the character reference &#0;, to a character no XML document holds", ""},
        {"<r>&#x000;</r>", "the character reference &#x000;, to a character no XML document holds", ""},
        {"<r>&#1;</r>", "the character reference &#1;, to a character", ""},
        {"<r a='&#0;'/>", "the character reference &#0;, to a character", ""},
        // The two noncharacters past U+FFFD and a surrogate half, as xmllint refuses them.
        {"<r>&#xFFFE;</r>", "the character reference &#xFFFE;, to a character no XML document holds", ""},
        {"<r>&#xFFFF;</r>", "the character reference &#xFFFF;, to a character no XML document holds", ""},
        {"<r>&#xD800;</r>", "the character reference &#xD800;, to a character no XML document holds", ""},
        {"<r a='&#57343;'/>", "the character reference &#57343;, to a character", ""},
        {"<r>a]]>b</r>", "\"]]>\" in text, where it may only end a CDATA section", ""},
        {"<r>]]]></r>", "\"]]>\" in text", ""},
        // A raw byte that begins no UTF-8 sequence, an overlong form: named by the parser's verdict.
        {"<r><h>/a\xff.txt</h></r>", "bytes that are not UTF-8, though the document names no other encoding", ""},
        {"<r a='\xc0\xae'/>", "bytes that are not UTF-8", ""},
        {"<r>] ]> ]]&gt; &#9;&#x41;&#65;&#x10FFFF;&amp;&#38;#0;</r>", "", "<r] ]> ]]> \tAA\xf4\x8f\xbf\xbf&&#0;>"},
        {"<r a='&#x41;]]>'><![CDATA[x]]]]>></r>", "", "<r a=A]]>x]]>>"},
        {"<r>&#xD7FF;&#xE000;&#xFFFD;&#x10000;</r>", "", "<r\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x90\x80\x80>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        const StatusCode expected = *c.why ? VX_E_XML_PARSE : 0;
        for (size_t cut = 0; cut <= c.doc.size(); ++cut) {
            Events events;
            LineJournal journal;
            std::vector<std::string_view> pieces{std::string_view(c.doc).substr(0, cut), std::string_view(c.doc).substr(cut)};
            ASSERT_EQ(qelnet::soapParseReplyPieces(pieces, kEncodingUtf8, &events, &journal), expected) << cut;
            if (*c.why) {
                ASSERT_NE(journal.all().find(std::string("SOAP reply: ") + c.why), std::string::npos) << cut << journal.all();
            } else {
                ASSERT_EQ(events.seen, c.text) << cut;
            }
        }
        LineJournal journal;
        XmlDocument* tree = nullptr;
        EXPECT_EQ(qelnet::parseXml(c.doc, kEncodingUtf8, 0, &journal, &tree, "r"), expected);
        if (tree) tree->release(tree);
        if (*c.why) {
            EXPECT_NE(journal.all().find(std::string("r: ") + c.why), std::string::npos) << journal.all();
        }
    }
}

// What a well-formed reply says comes through the guard as it stands, wherever the bytes are
// cut: CDATA as its text, '>' in values, comments and instructions passed over.
TEST_F(HostTest, AReplyGivesTheSameEventsWhereverItIsCut) {
    const std::string doc = "<?xml version=\"1.0\"?><!-- a > b --><r k=\"x>y\" j='\"'><?pi x?>t&amp;u"
                            "<![CDATA[a<b&c]>]]]]><e/><f a=\"1\">v</f></r>";
    const std::string expected = "<r k=x>y j=\"t&ua<b&c]>]]<e><f a=1v>>";
    Events whole;
    ASSERT_EQ(qelnet::soapParseReply(doc, kEncodingUtf8, &whole, nullptr), 0u);
    EXPECT_EQ(whole.seen, expected);
    for (size_t cut = 1; cut < doc.size(); ++cut)
        for (size_t second = cut; second < doc.size(); second += 7) {
            Events e;
            std::vector<std::string_view> pieces{std::string_view(doc).substr(0, cut),
                                                 std::string_view(doc).substr(cut, second - cut),
                                                 std::string_view(doc).substr(second)};
            ASSERT_EQ(qelnet::soapParseReplyPieces(pieces, kEncodingUtf8, &e, nullptr), 0u) << cut << " " << second;
            ASSERT_EQ(e.seen, expected) << cut << " " << second;
        }
}

// Each limit holds to the byte, however the bytes are cut: a name, value or tag at its limit
// passes, one byte more is refused and named.
TEST_F(HostTest, EachLimitHoldsToTheByte) {
    qelnet::XmlLimits small;
    small.name = 16;
    small.value = 32;
    small.markup = 64;
    const struct {
        std::string atLimit, past;
        const char* why;
    } cases[] = {
        {"<" + std::string(16, 'n') + "/>", "<" + std::string(17, 'n') + "/>", "a name longer than 16 bytes"},
        {"<r " + std::string(16, 'a') + "=''/>", "<r " + std::string(17, 'a') + "=''/>", "a name longer than 16 bytes"},
        {"<r></" + std::string(16, 'n') + ">", "<r></" + std::string(17, 'n') + ">", "a name longer than 16 bytes"},
        {"<r v=\"" + std::string(32, 'v') + "\"/>", "<r v=\"" + std::string(33, 'v') + "\"/>",
         "an attribute value longer than 32 bytes"},
        // A tag's length runs from '<' to '>', both counted.
        {"<r a='" + std::string(20, 'v') + "' b='" + std::string(30, 'v') + "'/>",
         "<r a='" + std::string(20, 'v') + "' b='" + std::string(31, 'v') + "'/>",
         "a tag, comment or processing instruction longer than 64 bytes"},
        // The tag's limit reached inside a name, and inside a value where the input ends.
        {"<r a='" + std::string(29, 'v') + "' b='" + std::string(20, 'v') + "' c>",
         "<r a='" + std::string(29, 'v') + "' b='" + std::string(20, 'v') + "' cde>",
         "a tag, comment or processing instruction longer than 64 bytes"},
        {"<r a='" + std::string(30, 'v') + "' b='" + std::string(23, 'v'),
         "<r a='" + std::string(30, 'v') + "' b='" + std::string(24, 'v'),
         "a tag, comment or processing instruction longer than 64 bytes"},
    };
    for (const auto& c : cases)
        for (size_t cut = 0; cut <= c.past.size(); ++cut) {
            for (const std::string* doc : {&c.atLimit, &c.past}) {
                qelnet::XmlBoundsGuard guard(small);
                auto none = [](std::string_view) { return true; };
                const size_t at = std::min(cut, doc->size());
                bool ok = guard.feed(std::string_view(*doc).substr(0, at), none) &&
                          guard.feed(std::string_view(*doc).substr(at), none);
                EXPECT_EQ(ok, doc == &c.atLimit) << *doc << " cut at " << cut;
                EXPECT_EQ(guard.why(), ok ? "" : c.why) << *doc << " cut at " << cut;
            }
        }
}

// A reply refused somewhere gets one verdict wherever its bytes are cut: a fault the parser finds
// in the bytes before the guard's (text outside the root, a byte no UTF-8 has) is the reply's,
// unnamed, and a guard's fault after well-formed bytes stays the guard's, named.
TEST_F(HostTest, ARefusedReplyHasOneVerdictWhereverItIsCut) {
    const struct {
        std::string doc;
        const char* named;   // the guard's cause; empty: the parser's own verdict
    } cases[] = {
        {std::string("\x80\x80\x80\x80\x80)<<\x17\0=", 11), ""},
        {std::string("<r>fine text<\0/r>", 17), "a NUL byte"},
        {std::string("<r><a>one</a>\xff<\0\0</r>", 21), "a NUL byte"},
    };
    for (const auto& c : cases) {
        for (size_t cut = 0; cut <= c.doc.size() + 1; ++cut) {
            Events e;
            LineJournal journal;
            StatusCode st = 0;
            if (cut > c.doc.size()) {
                st = qelnet::soapParseReply(c.doc, kEncodingUtf8, &e, &journal);
            } else {
                std::vector<std::string_view> pieces{std::string_view(c.doc).substr(0, cut),
                                                     std::string_view(c.doc).substr(cut)};
                st = qelnet::soapParseReplyPieces(pieces, kEncodingUtf8, &e, &journal);
            }
            EXPECT_EQ(st, VX_E_XML_PARSE) << c.doc << " cut at " << cut;
            const std::string said = journal.all();
            EXPECT_EQ(said.find("SOAP reply: ") != std::string::npos, *c.named != 0) << said << " cut at " << cut;
            if (*c.named) {
                EXPECT_NE(said.find(c.named), std::string::npos) << said;
            }
        }
    }
}

}  // namespace
