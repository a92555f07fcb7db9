// The host's SOAP call (XmlDocument.invoke) against the SharePoint test peer, and its reply
// parser on its own.
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "host/ext_xml/reply_parser.h"
#include "host/net_shared/xml_document.h"
#include "tests/net/net_test_support.h"
#include "tests/peers/sharepoint_peer.h"

namespace {

// Checks that a SOAP call built as an XmlDocument reaches a SharePoint test peer and that its
// reply, or its failure, comes back as documented by a status and a run of handler events. The
// fixture's call() assembles the envelope, hands it to invoke and returns the status, while a
// Recorder passed as the handlers turns each callback into a string the tests search. The last two
// tests skip the network and feed strings to the reply parser directly. A Recorder keeps adding to
// its events, so a fresh one is used wherever events of one exchange must be told apart.
constexpr const char* kEnvNs = "http://schemas.xmlsoap.org/soap/envelope/";
// 45 characters, and kEnvNs is 41. call() passes both lengths as literal numbers, so a change to
// either string must change them too.
constexpr const char* kSpNs = "http://schemas.microsoft.com/sharepoint/soap/";

// What the handlers saw, in order: "<name attr=value ...>", "text", "</name>".
struct Recorder {
    // Must stay the first member: the callbacks receive an XmlHandlers* and cast it straight back
    // to the Recorder around it.
    XmlHandlers h{};
    std::vector<std::string> events;
    // The default never stops a parse, because starts is incremented before the comparison and so
    // begins at 1.
    int stopAfterStarts = -1;       // answer 0x803fc002 at that start element
    int starts = 0;
    // Fills the handler table with captureless lambdas; the unary plus turns each into a plain
    // function pointer, which can then be stored as void*. Having no captures, they find their
    // Recorder only through self.
    Recorder() {
        h.onCharacters = reinterpret_cast<void*>(+[](XmlHandlers* self, const char* t, int64_t n) -> StatusCode {
            reinterpret_cast<Recorder*>(self)->events.emplace_back(t, static_cast<size_t>(n));
            return 0;
        });
        h.onStartElement = reinterpret_cast<void*>(
            +[](XmlHandlers* self, const char* ns, int64_t nsl, const char*, int64_t, const char* l, int64_t ll,
                const char*, int64_t, int32_t count, int32_t, const XmlAttributeRecord* a) -> StatusCode {
                auto* r = reinterpret_cast<Recorder*>(self);
                std::string e = "<" + std::string(l, static_cast<size_t>(ll));
                // The mark comes from the namespace, not from the prefix in the reply, so
                // "<Envelope" becomes "<env:Envelope" whatever prefix the sender chose. End
                // elements get no such mark.
                if (ns && std::string(ns, static_cast<size_t>(nsl)) == kEnvNs) e = "<env:" + e.substr(1);
                for (int i = 0; i < count; ++i)
                    e += " " + std::string(a[i].name, static_cast<size_t>(a[i].nameLength)) + "=" +
                         std::string(a[i].value, static_cast<size_t>(a[i].valueLength));
                // The event is stored before the stop check, so the element that ends the parse is
                // still in the list.
                r->events.push_back(e + ">");
                if (++r->starts == r->stopAfterStarts) return 0x803fc002u;
                return 0;
            });
        h.onEndElement = reinterpret_cast<void*>(+[](XmlHandlers* self, const char*, int64_t, const char*, int64_t,
                                                     const char* l, int64_t ll) -> StatusCode {
            reinterpret_cast<Recorder*>(self)->events.push_back("</" + std::string(l, static_cast<size_t>(ll)) + ">");
            return 0;
        });
    }
    // Matches any part of an event, so a test can look for "<env:Envelope" without knowing the
    // attributes that follow it.
    bool saw(const std::string& e) const {
        for (const auto& x : events)
            if (x.find(e) != std::string::npos) return true;
        return false;
    }
    // Joins the events with a bar after each one, which keeps the borders between text calls
    // visible: "1<2" sent in two pieces would read "1|<2|".
    std::string all() const {
        std::string s;
        for (const auto& e : events) s += e + "|";
        return s;
    }
};
static_assert(offsetof(Recorder, h) == 0);

// A parameter element: its name, its text, and its child parameters.
struct Param {
    std::string name, text;
    // The empty defaults here and on children let a plain parameter be written as just
    // {"listName", "Documents"}.
    std::vector<std::pair<std::string, std::string>> attributes = {};
    std::vector<Param> children = {};
};

class SoapCallTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        xml = nettest::loadExtension<XmlExtension>(control(), u"vxexml");
    }
    void TearDown() override {
        // The extension is released before the base class tears down, and the null check covers a
        // SetUp that did not get as far as loading it.
        if (xml) xml->release(xml);
        HostTest::TearDown();
    }
    // ASSERT_TRUE returns from the enclosing function without a value, so this helper has to be
    // void.
    static void startPeer(peers::SharePointPeer& peer) { ASSERT_TRUE(peer.start()); }

    // Builds the element and, by recursion, everything below it: attributes first, then text, then
    // children in their given order. Empty text adds no text node. The returned element is not yet
    // attached; the caller appends it.
    XmlNode* build(XmlDocument* doc, const Param& p) {
        XmlNode* e = doc->createElement(doc, p.name.data(), static_cast<int64_t>(p.name.size()), nullptr, &journal);
        for (const auto& [n, v] : p.attributes)
            e->setAttribute(e, n.data(), static_cast<int64_t>(n.size()), v.data(), static_cast<int64_t>(v.size()), &journal);
        if (!p.text.empty())
            e->appendChild(e, doc->createText(doc, p.text.data(), static_cast<int64_t>(p.text.size()), 0, &journal), 0, 1,
                           &journal);
        for (const auto& c : p.children) e->appendChild(e, build(doc, c), 0, 1, &journal);
        return e;
    }

    // Sends one call the way the SharePoint transports do; answers invoke's status.
    StatusCode call(const std::string& url, const std::string& method, const std::vector<Param>& params,
                    Recorder& rec, const std::string& user = "", const std::string& domain = "",
                    const std::string& password = "", const std::string& debugFile = "") {
        // The action is the SharePoint namespace followed by the method name. The descriptor holds
        // only a pointer to it, so the string is a local that lives past invoke.
        std::string action = std::string(kSpNs) + method;
        SoapCallDesc c{};
        c.encoding = kEncodingUtf8;
        c.url = url.data();
        c.urlLength = static_cast<int64_t>(url.size());
        c.soapAction = action.data();
        c.soapActionLength = static_cast<int64_t>(action.size());
        // An empty login part leaves its pointer null and its length 0 from the zeroed descriptor,
        // which is how the tests express a call with no login, or with a user but no domain.
        if (!domain.empty()) { c.domain = domain.data(); c.domainLength = static_cast<int64_t>(domain.size()); }
        if (!user.empty()) { c.user = user.data(); c.userLength = static_cast<int64_t>(user.size()); }
        if (!password.empty()) { c.password = password.data(); c.passwordLength = static_cast<int64_t>(password.size()); }
        if (!debugFile.empty()) { c.debugFile = debugFile.data(); c.debugFileLength = static_cast<int64_t>(debugFile.size()); }
        c.one = 1;
        c.soapFlags = 1;
        XmlDocumentDesc d{};
        d.encoding = kEncodingUtf8;
        d.one = 1;
        d.rootPrefix = "soap";
        d.rootPrefixLength = 4;
        d.rootNamespace = kEnvNs;
        d.rootNamespaceLength = 41;
        d.rootName = "Envelope";
        d.rootNameLength = 8;
        d.flags = 0xac000000u;
        // Links the call settings to the document. invoke is given no URL or login of its own, so
        // this is the way they get there.
        d.soapCall = &c;
        XmlDocument* doc = xml->createDocument(xml, &d, &journal, 0);
        EXPECT_NE(doc, nullptr);
        EXPECT_EQ(doc->setEncoding(doc, kEncodingUtf8), 0u);
        XmlNode* root = doc->documentElement(doc);
        // Body takes the same prefix and namespace as the root, so both belong to the SOAP
        // envelope.
        XmlNamespaceDecl env{nullptr, "soap", 4, kEnvNs, 41};
        XmlNode* body = doc->createElement(doc, "Body", 4, &env, &journal);
        root->appendChild(root, body, 0, 1, &journal);
        XmlNode* m = doc->createElement(doc, method.data(), static_cast<int64_t>(method.size()), nullptr, &journal);
        body->appendChild(body, m, 0, 1, &journal);
        // An empty prefix declares a default namespace, so the method element and the unprefixed
        // parameters below it are all read as SharePoint's.
        m->declareNamespace(m, "", 0, kSpNs, 45, &journal);
        for (const auto& p : params) m->appendChild(m, build(doc, p), 0, 1, &journal);
        StatusCode st = doc->invoke(doc, kEncodingUtf8, 0xa0000000u, 0, &rec.h, &journal);
        doc->release(doc);
        return st;
    }
    std::string lists(const peers::SharePointPeer& p) { return p.siteUrl() + "/_vti_bin/Lists.ASMX"; }
    // Nests the request as updates, Batch, Method and two Field elements, the second carrying the
    // folder's name. The returned status covers only the exchange; whether the folder was made has
    // to be read from the recorded reply.
    StatusCode newFolder(const peers::SharePointPeer& peer, const std::string& name, Recorder& rec) {
        Param batch{"Batch", "", {{"OnError", "Continue"}}, {{"Method", "", {{"ID", "1"}, {"Cmd", "New"}},
                     {{"Field", "1", {{"Name", "FSObjType"}}, {}}, {"Field", name, {{"Name", "BaseName"}}, {}}}}}};
        return call(lists(peer), "UpdateListItems", {{"listName", peer.listTitle}, {"updates", "", {}, {batch}}}, rec,
                    "alice", "QELDOM", "pw-of-alice");
    }

    XmlExtension* xml = nullptr;
    nettest::LineJournal journal;
};

TEST_F(SoapCallTest, RepliesReachTheHandlersByNamespaceWithTextInOneCall) {
    peers::SharePointPeer peer;
    startPeer(peer);
    Recorder made;
    ASSERT_EQ(newFolder(peer, "pkg", made), 0u) << journal.all();
    // The peer answers with the prefix "env", not the request's "soap".
    EXPECT_TRUE(made.saw("<env:Envelope")) << made.all();
    EXPECT_TRUE(made.saw("<ErrorCode>")) << made.all();
    EXPECT_TRUE(made.saw("0x00000000"));
    // Asking for the same folder again still gives status 0, because the refusal is data inside a
    // successful reply.
    Recorder again;
    ASSERT_EQ(newFolder(peer, "pkg", again), 0u);
    // An error inside an HTTP 200 reply: the element's text arrives whole.
    size_t i = 0;
    while (i < again.events.size() && again.events[i] != "<ErrorText>") ++i;
    // If no <ErrorText> was found, i equals the event count and this stops the test before the
    // indexing below. The text must be exactly the one event between start and end tag, which
    // shows it was not split.
    ASSERT_LT(i + 2, again.events.size()) << again.all();
    EXPECT_EQ(again.events[i + 1], "A file or folder with the name " + peer.listRoot() + "/pkg already exists.");
    EXPECT_EQ(again.events[i + 2], "</ErrorText>");

    Recorder rows;
    // An empty Folder element inside QueryOptions, itself wrapped in the queryOptions parameter.
    Param options{"queryOptions", "", {}, {{"QueryOptions", "", {}, {{"Folder", "", {}, {}}}}}};
    ASSERT_EQ(call(lists(peer), "GetListItems", {{"listName", peer.listTitle}, options}, rows, "alice", "QELDOM",
                   "pw-of-alice"),
              0u);
    // Recorder writes attributes as name=value without quotes, so this matches the row's
    // ows_FileRef attribute, whose value starts "1;#".
    EXPECT_TRUE(rows.saw("ows_FileRef=1;#" + peer.listRoot() + "/pkg")) << rows.all();
    // The request went out as text/xml in UTF-8 with the quoted action, one POST per call.
    std::string log = peer.query("print(len(d['log']), d['log'][0]['contentType'], d['log'][0]['action'])");
    // Three entries are the two folder requests and the list query; entry 0 is the first folder
    // request.
    EXPECT_EQ(log, "3 text/xml; charset=utf-8 http://schemas.microsoft.com/sharepoint/soap/UpdateListItems\n");
}

TEST_F(SoapCallTest, FaultsLoginsAndBrokenExchangesFailWithTheirStatus) {
    peers::SharePointPeer peer;
    startPeer(peer);
    Param list{"listName", "No such list"};
    struct Case {
        const char* what;
        std::string user, domain, password, inject;
        StatusCode expected;
        const char* seen;   // a handler event that must have been seen, or ""
    } cases[] = {
        {"fault on HTTP 500", "alice", "QELDOM", "pw-of-alice", "", VX_E_SOAP_FAULT, "0x82000006"},
        {"no login", "", "", "", "", VX_E_SOAP_HTTP, ""},
        {"wrong password", "alice", "QELDOM", "wrong", "", VX_E_SOAP_HTTP, ""},
        {"user without its domain", "alice", "", "pw-of-alice", "", VX_E_SOAP_HTTP, ""},
        {"injected 503", "alice", "QELDOM", "pw-of-alice", R"({"method":"GetListItems","kind":"status","status":503})",
         VX_E_SOAP_HTTP, ""},
        {"dropped reply", "alice", "QELDOM", "pw-of-alice", R"({"method":"GetListItems","kind":"drop"})",
         VX_E_HTTP_TRANSFER, ""},
        {"truncated reply", "alice", "QELDOM", "pw-of-alice", R"({"method":"GetListItems","kind":"truncate"})",
         VX_E_HTTP_TRANSFER, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.inject.empty()) {
            // Each injection spoils one request. The second replaces the closing brace with
            // ,"nth":2} so that the resend fails as well; otherwise it could succeed and hide the
            // transfer error. A 503 is a real answer and is injected once.
            peer.inject(c.inject);
            // A request on a kept connection that dies unanswered is sent once more.
            if (c.expected == VX_E_HTTP_TRANSFER) peer.inject(c.inject.substr(0, c.inject.size() - 1) + ",\"nth\":2}");
        }
        Recorder rec;
        // Cleared for each case so that the check for a non-empty journal below speaks of this
        // call's failure and not an earlier one's.
        journal.lines.clear();
        // Injected cases name a list that exists, so the failure comes from the injection and not
        // from a missing list.
        StatusCode st = call(lists(peer), "GetListItems", {c.inject.empty() ? list : Param{"listName", "Documents"}},
                             rec, c.user, c.domain, c.password);
        EXPECT_EQ(st, c.expected) << journal.all();
        EXPECT_FALSE(journal.lines.empty());
        if (*c.seen) {
            EXPECT_TRUE(rec.saw(c.seen)) << rec.all();
        }
    }
    Recorder rec;
    peers::SharePointPeer closed;   // never started: nothing listens on its port
    closed.port = peers::freePort();
    EXPECT_EQ(call(closed.siteUrl() + "/_vti_bin/Lists.ASMX", "GetListItems", {list}, rec), VX_E_HTTP_CONNECT);
}

TEST_F(SoapCallTest, HandlerAnswerEndsTheParseAndTracesHoldNoSecret) {
    peers::SharePointPeer peer;
    startPeer(peer);
    std::string trace = peer.dir + "/trace.txt";
    Recorder rec;
    // Stops at the second start element, and the handler's own status must come back unchanged as
    // invoke's result. starts staying at 2 shows that no further element was delivered.
    rec.stopAfterStarts = 2;
    EXPECT_EQ(call(lists(peer), "GetListItems", {{"listName", "Documents"}}, rec, "alice", "QELDOM", "pw-of-alice",
                   trace),
              0x803fc002u);
    EXPECT_EQ(rec.starts, 2);
    std::ifstream f(trace);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("SOAPAction: \"http://schemas.microsoft.com/sharepoint/soap/GetListItems\""),
              std::string::npos);
    EXPECT_NE(text.str().find("Authorization: [redacted]"), std::string::npos);
    EXPECT_EQ(text.str().find("pw-of-alice"), std::string::npos);
    // The login in a Basic header is base64, where a search for the plain password would find
    // nothing, so the scheme name is looked for too.
    EXPECT_EQ(text.str().find("Basic "), std::string::npos);
}

TEST(SoapReplyParser, RefusesDoctypesAndExpandsNoEntities) {
    Recorder rec;
    nettest::LineJournal journal;
    std::string withDtd = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"boom\">]><r>&e;</r>";
    EXPECT_EQ(qelnet::soapParseReply(withDtd, kEncodingUtf8, &rec.h, &journal), VX_E_XML_PARSE);
    EXPECT_FALSE(rec.saw("boom"));
    Recorder plain;
    // The predefined entities and character references are still resolved, in attributes and in
    // text, and the text around them arrives as one event.
    EXPECT_EQ(qelnet::soapParseReply("<r a=\"x&amp;y\">1&lt;2&#10;3</r>", kEncodingUtf8, &plain.h, &journal), 0u);
    EXPECT_EQ(plain.all(), "<r a=x&y>|1<2\n3|</r>|");
    Recorder external;
    EXPECT_EQ(qelnet::soapParseReply("<r>&undeclared;</r>", kEncodingUtf8, &external.h, &journal), VX_E_XML_PARSE);
    for (const char* bad : {"", "<r>", "<r></s>", "not xml"})
        EXPECT_EQ(qelnet::soapParseReply(bad, kEncodingUtf8, &rec.h, &journal), VX_E_XML_PARSE) << bad;
}

// The Stream of a document of some MiB is one text node longer than the parser's default
// limits: it still parses, and reaches the handler whole.
// A text over a megabyte (a document's Stream) comes in pieces of one or two megabytes that join
// to it, never held whole; a small one in one call.
TEST(SoapReplyParser, TakesTheTextOfALargeDocumentInPieces) {
    Recorder rec;
    nettest::LineJournal journal;
    std::string stream(24u << 20, 'Q');
    // Puts a changing letter at every 4099th byte ('a' at 0, 'r' at 4099, 'i' at 8198), so pieces
    // that were lost, repeated or swapped would not join to the same string.
    for (size_t i = 0; i < stream.size(); i += 4099) stream[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(qelnet::soapParseReply("<r><Stream>" + stream + "</Stream><s>x</s></r>", kEncodingUtf8, &rec.h, &journal),
              0u);
    // Seven events surround the pieces: two start tags before them, and </Stream>, <s>, x, </s>
    // and </r> after. Twenty events therefore mean at least 13 pieces.
    ASSERT_GE(rec.events.size(), 20u);
    std::string joined;
    size_t largest = 0;
    // Starts after <r> and <Stream> and leaves out the last five events, so only the pieces of the
    // Stream text are joined.
    for (size_t i = 2; i + 5 < rec.events.size(); ++i) {
        joined += rec.events[i];
        largest = std::max(largest, rec.events[i].size());
    }
    // Compared inside EXPECT_TRUE so that a failure prints the joined size and not two strings of
    // 24 MiB.
    EXPECT_TRUE(joined == stream) << joined.size();
    EXPECT_LE(largest, 2u << 20);
    EXPECT_EQ(rec.events[rec.events.size() - 3], "x");
}

}  // namespace
