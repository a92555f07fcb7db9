// vxeuri and vxexml: parsing, building and escaping URIs; documents built, serialized and
// parsed with names matched by namespace URI; documents with a DTD refused.
#include "host/ext_xml/reply_parser.h"
#include "host/net_shared/xml_document.h"
#include "tests/net/net_test_support.h"

using namespace nettest;

namespace {

// Drives the URI, XML and TCP extensions through their C-style tables, where each call takes the
// object itself again as its first argument. The fixture loads all three from the host control
// before a test and releases them before the host goes down. Its helpers turn buffers that come
// with a length into std::string, so a test can compare plain text. The XML tests go round in a
// circle: text is parsed into a tree, or a tree is built and serialized, and the output is parsed
// again to show that names kept their namespaces. Errors are read from two shared places, the
// journal's last code and the status kept by the parse helper, so a check must follow the call it
// is about.
class UriXmlTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        uri = loadExtension<UriExtension>(control(), u"vxeuri");
        xml = loadExtension<XmlExtension>(control(), u"vxexml");
        tcp = loadExtension<TcpExtension>(control(), u"vxitcp");
    }
    // The extensions came from the host's control, so they are released before the base fixture
    // takes the host down.
    void TearDown() override {
        uri->release(uri);
        xml->release(xml);
        tcp->release(tcp);
        HostTest::TearDown();
    }
    // Gives null when the text is no URL; otherwise the caller owns the Uri and has to release it.
    Uri* parse(const std::string& t) { return uri->parse(uri, kEncodingUtf8, t.data(), static_cast<int64_t>(t.size()), &journal); }
    std::string format(Uri* u) {
        void* out = nullptr;
        int64_t n = 0;
        // EXPECT and not ASSERT, because a fatal assertion returns void and cannot stand in a
        // function that returns a string.
        EXPECT_EQ(u->format(u, control()->hostAllocator, kEncodingUtf8, &out, &n), 0u);
        std::string s(static_cast<char*>(out), static_cast<size_t>(n));
        // The reported length leaves out one byte of the allocation, so the free has to give n + 1
        // as the size.
        control()->hostAllocator->free(control()->hostAllocator, out, n + 1, 0);
        return s;
    }
    // Characters in `keep` stay escaped when unescaping: with ";" a %3B is left alone while %20
    // becomes a blank. The result is copied before its buffer goes back to the host's allocator.
    std::string component(Uri* u, const UriText& part, const char* keep, int32_t mode) {
        char* out = nullptr;
        int64_t n = 0;
        EXPECT_EQ(u->convertComponent(u, part.text, part.length, keep, static_cast<int64_t>(std::strlen(keep)), mode,
                                      control()->hostAllocator, kEncodingUtf8, &out, &n), 0u);
        std::string s(out, static_cast<size_t>(n));
        control()->hostAllocator->free(control()->hostAllocator, out, n + 1, 0);
        return s;
    }
    XmlDocument* parseXml(const std::string& text) {
        // The XmlReader has to be the first member: the callback is handed only a pointer to it
        // and casts that back to the whole Reader.
        struct Reader {
            XmlReader r;
            const std::string* t;
            bool done;
        } reader{{nullptr, nullptr,
                  [](XmlReader* self, const char** d, int64_t* n) -> StatusCode {
                      auto* rd = reinterpret_cast<Reader*>(self);
                      // The whole text goes out in the first call and the second ends the input.
                      // An empty text is therefore one successful read of zero bytes, followed by
                      // the end.
                      if (rd->done) return PUB_CB_END_OF_DATA;
                      rd->done = true;
                      *d = rd->t->data();
                      *n = static_cast<int64_t>(rd->t->size());
                      return 0;
                  }},
                 &text, false};
        XmlDocument* doc = nullptr;
        // The status is kept in `last` because the helper returns only the document; the next
        // parse overwrites it.
        last = xml->parseDocument(xml, kEncodingUtf8, 0, 0, &journal, &reader.r, &doc);
        return doc;
    }
    UriExtension* uri = nullptr;
    XmlExtension* xml = nullptr;
    TcpExtension* tcp = nullptr;
    LineJournal journal;
    StatusCode last = 0;
};

TEST_F(UriXmlTest, UrisParseIntoKindsAndParts) {
    struct Case {
        std::string text;
        int32_t kind;
        int32_t port;
    };
    // Port -1 means that the text names none; the scheme's usual port is not filled in. "HTTP" in
    // capitals gives the same kind as in small letters, and a scheme without a kind of its own
    // still gives a Uri, with kind 99.
    for (const Case& c : std::vector<Case>{{"ftp://h.example:2121/dir/a.qpk", kUriFtp, 2121},
                                            {"HTTP://Host/x", kUriHttp, -1},
                                            {"https://h/x?q#f", kUriHttps, -1},
                                            {"file:///tmp/a", kUriFile, -1},
                                            {"meta://srv:8561/Foundation;id=ABCDEFGH/Directory/A5B6C7D8.B0000001", kUriMetadata, 8561},
                                            {"gopher://h/", 99, -1}}) {
        Uri* u = parse(c.text);
        ASSERT_NE(u, nullptr) << c.text;
        EXPECT_EQ(u->kind, c.kind) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        u->release(u);
    }
    // Paths are told from URLs by a null result, and a drive letter with its colon must not pass
    // for a scheme.
    for (std::string notUrl : {"/tmp/a.qpk", "C:\\data\\a.qpk", "relative/path", "c:/x"}) EXPECT_EQ(parse(notUrl), nullptr) << notUrl;
    Uri* m = parse("meta://srv/Foundation;id=ABCDEFGH/ArchiveFile/A5B6C7D8.B0000001?ignore=true");
    ASSERT_NE(m, nullptr);
    // The path is cut at its slashes and the first piece again at ";id=", so
    // "Foundation;id=ABCDEFGH" gives a name and an id. The options are what follows the "?",
    // without it. Lengths count UTF-16 units, though the URL was given in UTF-8.
    EXPECT_EQ(std::u16string(m->repository.text, m->repository.length), u"Foundation");
    EXPECT_EQ(std::u16string(m->repositoryId.text, m->repositoryId.length), u"ABCDEFGH");
    EXPECT_EQ(std::u16string(m->objectType.text, m->objectType.length), u"ArchiveFile");
    EXPECT_EQ(std::u16string(m->objectId.text, m->objectId.length), u"A5B6C7D8.B0000001");
    EXPECT_EQ(std::u16string(m->options.text, m->options.length), u"ignore=true");
    m->release(m);
}

TEST_F(UriXmlTest, EscapingAndBuildingFromParts) {
    Uri* u = parse("ftp://h/a%20dir/x%3By%2Fz.qpk");
    ASSERT_NE(u, nullptr);
    // %20 and %2F are decoded, but %3B stands because ";" is in the keep list. A decoded ";" could
    // no longer be told from one that separates.
    EXPECT_EQ(component(u, u->path, ";", kUriUnescape), "/a dir/x%3By/z.qpk");
    std::u16string name = u"r\u00e9sum\u00e9 #1/2";
    char* out = nullptr;
    int64_t n = 0;
    ASSERT_EQ(u->convertComponent(u, name.data(), static_cast<int64_t>(name.size()), "", 0, kUriEscapeSegment,
                                  control()->hostAllocator, kEncodingUtf8, &out, &n), 0u);
    // Each character is escaped by its UTF-8 bytes, so U+00E9 becomes %C3%A9. The slash turns into
    // %2F because the text is taken as one segment, where it cannot separate.
    EXPECT_EQ(std::string(out, n), "r%C3%A9sum%C3%A9%20%231%2F2");
    control()->hostAllocator->free(control()->hostAllocator, out, n + 1, 0);
    // The path mixes a raw blank with an escape already made. Building must escape the blank and
    // leave %3B as it is, not turn it into %253B.
    std::u16string path = u"/a dir/x%3By.qpk", host = u"h";
    UriParts p{};
    p.encoding = kUriPartsUtf16;
    p.kind = kUriHttps;
    p.host = host.data();
    p.hostLength = 1;
    p.port = 8443;
    p.path = path.data();
    p.pathLength = static_cast<int64_t>(path.size());
    Uri* built = uri->createFromParts(uri, &p, &journal);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(format(built), "https://h:8443/a%20dir/x%3By.qpk");
    // Differs from the built URI only in the case of scheme and host, which equality has to
    // ignore.
    Uri* again = parse("HTTPS://H:8443/a%20dir/x%3By.qpk");
    EXPECT_EQ(built->equals(built, again), 1);
    again->release(again);
    built->release(built);
    u->release(u);
    // A host holding a slash would run over into the path once written out, so no URI is built
    // from it. The other parts are still those that worked above, which leaves the host as the
    // only cause.
    std::u16string badHost = u"h/../x";
    p.host = badHost.data();
    p.hostLength = static_cast<int64_t>(badHost.size());
    EXPECT_EQ(uri->createFromParts(uri, &p, &journal), nullptr);
}

TEST_F(UriXmlTest, DocumentsMatchNamesByNamespaceUri) {
    XmlDocument* doc = parseXml(
        "<?xml version=\"1.0\"?><z:multistatus xmlns:z=\"DAV:\" xmlns:q=\"urn:pkg\"><z:response>"
        "<z:href>/a</z:href><q:size q:unit=\"b\" unit=\"x\">12 &amp; 3</q:size></z:response></z:multistatus>");
    ASSERT_NE(doc, nullptr) << journal.all();
    XmlNode* root = doc->documentElement(doc);
    const char *local, *ns;
    int64_t ll, nl;
    root->name(root, &local, &ll, &ns, &nl);
    EXPECT_EQ(std::string(local, ll), "multistatus");
    EXPECT_EQ(std::string(ns, nl), "DAV:");
    int decls = 0;
    // Declarations hang on the element as a linked list; here it holds z and q, both made on the
    // root.
    for (const XmlNamespaceDecl* d = root->namespaceDecls(root); d; d = d->next) ++decls;
    EXPECT_EQ(decls, 2);
    XmlNode* response = root->firstChild(root);
    // The first child of the response is the href, so its next sibling is the size element.
    XmlNode* size = response->firstChild(response)->nextSibling(response->firstChild(response));
    const char* v;
    int64_t vl;
    // Both attributes have the local name "unit", and the namespace alone picks between them:
    // "urn:pkg" finds q:unit with "b".
    ASSERT_EQ(size->attribute(size, "urn:pkg", 7, "unit", 4, &v, &vl), 0u);
    EXPECT_EQ(std::string(v, vl), "b");
    // A null namespace asks for the attribute without a prefix. Such an attribute is in no
    // namespace, even on an element that has one.
    ASSERT_EQ(size->attribute(size, nullptr, 0, "unit", 4, &v, &vl), 0u);
    EXPECT_EQ(std::string(v, vl), "x");
    ASSERT_EQ(size->text(size, &v, &vl), 0u);
    EXPECT_EQ(std::string(v, vl), "12 & 3");
    doc->release(doc);

    for (std::string bad : {"<a><b></a>", "",
                            "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
                            "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/evil.dtd\"><a/>"}) {
        EXPECT_EQ(parseXml(bad), nullptr) << bad;
        EXPECT_EQ(last, VX_E_XML_PARSE) << bad;
    }
}

TEST_F(UriXmlTest, BuiltDocumentsSerializeWithTheirNamespaces) {
    XmlDocumentDesc d = davDocumentDesc("dav", "propertyupdate");
    XmlDocument* doc = xml->createDocument(xml, &d, &journal, 0);
    ASSERT_NE(doc, nullptr);
    XmlNode* root = doc->documentElement(doc);
    // Must come before the subtree with qel:desc joins the root, since its prefix is looked up at
    // that point. This call answers 1 for success, unlike those that return a status of 0.
    ASSERT_EQ(root->declareNamespace(root, "qel", 3, "urn:qel", 7, &journal), 1);
    XmlNode* set = doc->createElement(doc, "dav:set", 7, nullptr, &journal);
    XmlNode* prop = doc->createElement(doc, "dav:prop", 8, nullptr, &journal);
    XmlNode* value = doc->createElement(doc, "qel:desc", 8, nullptr, &journal);
    ASSERT_NE(value->appendText(value, "a < b & \"c\"", 11, &journal), nullptr);
    // The tree is put together from the inside out, so qel:desc has no declaration in reach until
    // the last append hangs the set element under the root.
    ASSERT_NE(prop->appendChild(prop, value, 0, 1, &journal), nullptr);
    ASSERT_NE(set->appendChild(set, prop, 0, 1, &journal), nullptr);
    ASSERT_NE(root->appendChild(root, set, 0, 1, &journal), nullptr);
    struct Sink {
        XmlTextSink s;
        std::string text;
    } sink{{[](XmlTextSink* self, const char* c, int64_t n, int32_t) -> StatusCode {
               // Appending keeps the text whole if the serializer hands it over in several pieces.
               // The cast works because the XmlTextSink is the first member.
               reinterpret_cast<Sink*>(self)->text.append(c, static_cast<size_t>(n));
               return 0;
           }},
           {}};
    ASSERT_EQ(doc->serialize(doc, kEncodingUtf8, &sink.s, &journal), 0u);
    doc->release(doc);
    // In text "<" and "&" must be escaped while quotes may stand. The match also shows that the
    // inner elements do not repeat the root's declarations.
    EXPECT_NE(sink.text.find("<dav:set><dav:prop><qel:desc>a &lt; b &amp; \"c\"</qel:desc></dav:prop></dav:set>"),
              std::string::npos)
        << sink.text;
    XmlDocument* back = parseXml(sink.text);
    ASSERT_NE(back, nullptr);
    back->release(back);
}

// Names are bound by their namespace: a prefix that nothing declares in scope is refused, in
// parsed documents, SOAP replies and built documents alike, never written as a bare local name.
TEST_F(UriXmlTest, UnboundPrefixesAreRefusedAndNamesMatchTheirUri) {
    // The last case passes without declaring "xml", a prefix that the namespace standard binds by
    // itself.
    struct ParseCase {
        const char* text;
        StatusCode status;
    } parses[] = {
        {"<MYNS:level>3</MYNS:level>", VX_E_XML_PREFIX},
        {"<a xmlns:p=\"urn:p\"><q:b/></a>", VX_E_XML_PREFIX},
        {"<a><b xmlns:p=\"urn:p\"/><p:c/></a>", VX_E_XML_PREFIX},   // declared in a sibling only
        {"<a p:x=\"1\"/>", VX_E_XML_PREFIX},
        {"<p:a xmlns:p=\"urn:p\" p:x=\"1\"><p:b xml:lang=\"en\"/></p:a>", 0},
    };
    XmlHandlers none{};
    for (const ParseCase& c : parses) {
        XmlDocument* doc = parseXml(c.text);
        EXPECT_EQ(last, c.status) << c.text;
        EXPECT_EQ(doc != nullptr, c.status == 0) << c.text;
        if (doc) doc->release(doc);
        // The same text goes through the event parser with no handlers set, so that both ways of
        // reading must give the same status.
        EXPECT_EQ(qelnet::soapParseReply(c.text, kEncodingUtf8, &none, &journal), c.status) << c.text;
    }

    // One URI under two prefixes is one namespace; one prefix rebound is another.
    XmlDocument* doc = parseXml("<a:r xmlns:a=\"urn:x\"><b:c xmlns:b=\"urn:x\" b:k=\"v\"/><a:d xmlns:a=\"urn:y\"/></a:r>");
    ASSERT_NE(doc, nullptr) << journal.all();
    XmlNode* root = doc->documentElement(doc);
    XmlNode* c = root->firstChild(root);
    XmlNode* d = c->nextSibling(c);
    const char *local, *ns, *v;
    int64_t ll, nl, vl;
    c->name(c, &local, &ll, &ns, &nl);
    EXPECT_EQ(std::string(ns, nl), "urn:x");
    EXPECT_EQ(c->attribute(c, "urn:x", 5, "k", 1, &v, &vl), 0u);
    // The element rebinds "a" on itself, and its own declaration wins over the one on the root:
    // urn:y, not urn:x.
    d->name(d, &local, &ll, &ns, &nl);
    EXPECT_EQ(std::string(ns, nl), "urn:y");
    doc->release(doc);

    XmlDocumentDesc desc{};
    desc.encoding = kEncodingUtf8;
    desc.one = 1;
    desc.rootName = "q:root";
    desc.rootNameLength = 6;
    EXPECT_EQ(xml->createDocument(xml, &desc, &journal, 0), nullptr);   // prefix without a namespace
    EXPECT_EQ(journal.last, VX_E_XML_PREFIX);
    // The same description is now completed: the prefix has a field of its own and the root name
    // is given without it.
    desc.rootPrefix = "dav";
    desc.rootPrefixLength = 3;
    desc.rootNamespace = "DAV:";
    desc.rootNamespaceLength = 4;
    desc.rootName = "propertyupdate";
    desc.rootNameLength = 14;
    doc = xml->createDocument(xml, &desc, &journal, 0);
    ASSERT_NE(doc, nullptr);
    root = doc->documentElement(doc);
    ASSERT_EQ(root->declareNamespace(root, "qel", 3, "urn:qel", 7, &journal), 1);
    XmlNode* prop = doc->createElement(doc, "dav:prop", 8, nullptr, &journal);
    // Joined first, so that elements appended to it below are checked against the declarations on
    // the root.
    ASSERT_NE(root->appendChild(root, prop, 0, 1, &journal), nullptr);

    // Bad names are refused at creation; an unbound prefix once the element joins the document.
    for (std::string bad : {"1st", "a:b:c", "xmlns:m", ":x", "x:", "a b", "<x>"}) {
        // Each name breaks the form in itself: a wrong first character, a second colon, an empty
        // half, a blank or bracket, or the reserved xmlns prefix. No declaration could mend that,
        // so there is no need to wait for a parent.
        EXPECT_EQ(doc->createElement(doc, bad.data(), static_cast<int64_t>(bad.size()), nullptr, &journal), nullptr) << bad;
        EXPECT_EQ(journal.last, VX_E_XML_NAME) << bad;
    }
    struct BuildCase {
        std::string name;
        bool bound;
    } builds[] = {{"MYNS:level", false}, {"qel:level", true}, {"plain", true}, {"xml:lang", true}};
    for (const BuildCase& b : builds) {
        XmlNode* e = doc->createElement(doc, b.name.data(), static_cast<int64_t>(b.name.size()), nullptr, &journal);
        ASSERT_NE(e, nullptr) << b.name;
        // Cleared so that the check below sees only what this append reports; a success has to
        // leave it at 0.
        journal.last = 0;
        EXPECT_EQ(prop->appendChild(prop, e, 0, 1, &journal) != nullptr, b.bound) << b.name;
        EXPECT_EQ(journal.last, b.bound ? 0u : VX_E_XML_PREFIX) << b.name;
    }
    // A subtree built apart binds when it joins; one still unbound there is refused whole.
    XmlNode* outer = doc->createElement(doc, "m:outer", 7, nullptr, &journal);
    // Setting an xmlns attribute declares the prefix, which is what later binds both m:outer and
    // m:inner.
    ASSERT_EQ(outer->setAttribute(outer, "xmlns:m", 7, "urn:m", 5, &journal), 1);
    XmlNode* inner = doc->createElement(doc, "m:inner", 7, nullptr, &journal);
    // Accepted although nothing declares "m" yet, because the element is still apart from the
    // document.
    ASSERT_EQ(inner->setAttribute(inner, "m:unit", 6, "b", 1, &journal), 1);
    ASSERT_NE(outer->appendChild(outer, inner, 0, 1, &journal), nullptr);
    ASSERT_NE(prop->appendChild(prop, outer, 0, 1, &journal), nullptr) << journal.all();
    XmlNode* lost = doc->createElement(doc, "qel:wrap", 8, nullptr, &journal);
    XmlNode* deep = doc->createElement(doc, "nowhere:x", 9, nullptr, &journal);
    // Both elements are still apart, so the unbound "nowhere" goes unnoticed until the next
    // append, which refuses the pair although qel:wrap alone would bind.
    ASSERT_NE(lost->appendChild(lost, deep, 0, 1, &journal), nullptr);
    EXPECT_EQ(prop->appendChild(prop, lost, 0, 1, &journal), nullptr);
    // The outer element is already in the document, so an unbound prefix is refused at once, where
    // the same step on the detached inner element was let through.
    EXPECT_EQ(outer->setAttribute(outer, "zz:a", 4, "1", 1, &journal), 0);
    EXPECT_EQ(journal.last, VX_E_XML_PREFIX);

    std::string text;
    ASSERT_EQ(qelnet::serializeXml(doc, text), 0u);
    doc->release(doc);
    // "<level" would show the refused MYNS:level written without its prefix; the accepted one
    // appears as "<qel:level" and does not match.
    for (const char* gone : {"MYNS", "<level", "wrap", "nowhere", "zz:"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
    doc = parseXml(text);
    ASSERT_NE(doc, nullptr) << text;
    // The earlier root and prop belonged to the document just released, so both are fetched again
    // from the new one.
    root = doc->documentElement(doc);
    prop = root->firstChild(root);
    std::vector<std::string> names;
    for (XmlNode* e = prop->firstChild(prop); e; e = e->nextSibling(e)) {
        e->name(e, &local, &ll, &ns, &nl);
        // Joined as namespace, blank, local name; an element in no namespace therefore starts with
        // the blank, as in " plain".
        names.push_back(std::string(ns ? ns : "", nl) + " " + std::string(local, ll));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"urn:qel level", " plain", "http://www.w3.org/XML/1998/namespace lang",
                                               "urn:m outer"}));
    // The outer element was appended last, so the walk along the siblings ends on it.
    outer = prop->firstChild(prop);
    while (outer->nextSibling(outer)) outer = outer->nextSibling(outer);
    inner = outer->firstChild(outer);
    // The attribute was set before its prefix had a meaning; finding it under urn:m shows that
    // joining bound it too.
    EXPECT_EQ(inner->attribute(inner, "urn:m", 5, "unit", 4, &v, &vl), 0u);
    doc->release(doc);
}

TEST_F(UriXmlTest, TcpLookups) {
    TcpAddress a{};
    ASSERT_EQ(tcp->resolveHost(tcp, "localhost", 9, &a), 0u);
    char text[66];
    int64_t n = 0;
    ASSERT_EQ(tcp->addressToText(tcp, &a, text, 65, &n), 0u);
    // An IPv4 address is expected, also on a machine where localhost has an IPv6 one.
    EXPECT_EQ(std::string(text, n), "127.0.0.1");
    int32_t port = 0;
    ASSERT_EQ(tcp->lookupServicePort(tcp, u"http", 4, &port), 0u);
    EXPECT_EQ(port, 80);
    EXPECT_EQ(tcp->lookupServicePort(tcp, u"no-such-service", 15, &port), VX_E_SERVICE_UNKNOWN);
    // The .invalid domain is reserved never to exist, so the lookup fails on any properly set up
    // network.
    EXPECT_EQ(tcp->resolveHost(tcp, "no-such-host.invalid", 20, &a), VX_E_HOST_UNKNOWN);
}

}  // namespace
