// vxhttp and the SOAP call against a hostile peer (tests/peers/hostile_http.py): a GET body is
// handed over whole only when its length is proved; logins never get weaker within a run; a
// password in clear is said; what a server answers that cannot be used is named for its cause.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include "host/ext_xml/soap_call.h"
#include "host/net_shared/xml_document.h"
#include "tests/net/net_test_support.h"
#include "tests/peers/script_peer.h"
#include "tests/peers/watchdog.h"

using namespace nettest;

namespace {

const char* const kPeer = QEL_SOURCE_DIR "/tests/peers/hostile_http.py";

class HttpBoundsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        http = loadExtension<HttpExtension>(control(), u"vxhttp");
        ASSERT_NE(http, nullptr);
    }
    void TearDown() override {
        if (http) http->release(http);
        HostTest::TearDown();
    }
    HttpRequest* request(const std::string& url, const std::string& user = {}, const std::string& password = {}) {
        HttpRequestDesc d = requestDesc(url, user, password);
        return http->createRequest(http, &d, &journal, 0);
    }
    // The text a caller shows for a status of the request: "302 Found ...".
    static std::string statusText(HttpRequest* r, int32_t status, HostAllocator* a) {
        char* t = r->statusText(r, a, status);
        std::string s = t ? t : "";
        if (t) a->free(a, t, static_cast<int64_t>(s.size()) + 1, 0);
        return s;
    }

    HttpExtension* http = nullptr;
    LineJournal journal;
};

// Each GET body against the length the caller expects (-1: none known): the sink's final call
// comes only for a body proved whole, and a refusal names the URL and both lengths.
TEST_F(HttpBoundsTest, AGetBodyIsWholeOnlyWhenItsLengthIsProved) {
    peers::Watchdog dog(60);
    peers::ScriptPeer peer(kPeer, {});
    ASSERT_GT(peer.port(), 0);
    struct Case {
        const char* mode;
        int64_t expected;
        StatusCode status;
        const char* said;   // in the message of a refusal
    } cases[] = {
        {"exact", -1, 0, ""},
        {"exact", 50, 0, ""},
        {"whole", 50, 0, ""},   // no framing, but the listed length came
        {"more", -1, 0, ""},    // announced and sent in full, nothing listed
        {"whole", -1, VX_E_HTTP_BODY_LENGTH, "50 bytes came, ended by the connection's close"},
        {"close", -1, VX_E_HTTP_BODY_LENGTH, "25 bytes came, ended by the connection's close"},
        {"close", 50, VX_E_HTTP_BODY_LENGTH, "25 bytes came where the listing gave 50"},
        {"overflow", -1, VX_E_HTTP_BODY_LENGTH, "its Content-Length cannot be read"},
        {"overflow", 50, VX_E_HTTP_BODY_LENGTH, "25 bytes came where the listing gave 50"},
        {"more", 50, VX_E_HTTP_BODY_LENGTH, "the server announced 60 bytes where the listing gave 50"},
        {"five", 0, VX_E_HTTP_BODY_LENGTH, "the server announced 5 bytes where the listing gave 0"},
        // A label is no proof either way: the listed length is. Coded on the way, it cannot be met.
        {"label", 50, 0, ""},
        {"label", -1, VX_E_HTTP_ENCODING, "x-gzip, which was not asked for, and no listed length proves the body"},
        {"labelcut", 50, VX_E_HTTP_CUT_SHORT, "the reply ended after 25 bytes of its body"},
        {"gzip", -1, VX_E_HTTP_ENCODING, "Content-Encoding: gzip, which was not asked for"},
        {"gzip", 50, VX_E_HTTP_ENCODING, "Content-Encoding: gzip, which was not asked for, and the server announced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " expecting " + std::to_string(c.expected));
        std::string url = peer.url(std::string("/body/") + c.mode + "/pkg/f1.bin");
        HttpRequest* r = request(url);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->expectBody(r, c.expected), 0u);
        StringSink sink;
        int32_t status = 0;
        StatusCode st = r->sendGet(r, 0, 0, 0, &status, &sink);
        r->release(r);
        EXPECT_EQ(st, c.status) << journal.all();
        EXPECT_EQ(sink.finals, c.status ? 0 : 1);
        if (c.status == 0) {
            EXPECT_EQ(sink.data.size(), std::string(c.mode) == "more" ? 60u : 50u);
            continue;
        }
        std::string said = qelhost::formatMessage(c.status, {});
        if (c.status != VX_E_HTTP_CUT_SHORT) {
            EXPECT_NE(said.find(url), std::string::npos) << said;
        }
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

// Apache labels a stored .gz, and its own answers about it, Content-Encoding: x-gzip: what is not
// kept as the file (a PUT's page, a multistatus) is read whatever its label.
TEST_F(HttpBoundsTest, ALabelIsReadOnlyOnABodyKeptAsTheFile) {
    peers::Watchdog dog(60);
    peers::ScriptPeer peer(kPeer, {});
    const std::string base = peer.url("/body/label/pkg/");
    HttpRequest* r = request(base + "f1.bin.gz");
    StringProducer producer(std::string(3000, 'z'));
    int32_t status = 0;
    EXPECT_EQ(r->sendPut(r, u"application/gzip", 16, 0, 3000, 0, 0, &status, &producer), 0u) << journal.all();
    EXPECT_EQ(status, 201);
    r->release(r);
    r = request(base);
    XmlDocument* tree = nullptr;
    EXPECT_EQ(r->sendPropfind(r, 1, nullptr, &status, &tree), 0u) << journal.all();
    EXPECT_EQ(status, 207);
    ASSERT_NE(tree, nullptr);
    tree->release(tree);
    XmlHandlers none{};
    EXPECT_EQ(r->sendPropfindTo(r, 1, nullptr, &status, &none), 0u) << journal.all();
    EXPECT_EQ(status, 207);
    r->release(r);
}

// A listing that cannot be read says why: a coding nobody asked for, or a reply that the
// connection's close ended early with no length framing, after how many whole responses. Both
// as a tree and as a stream.
TEST_F(HttpBoundsTest, AListingThatCannotBeReadNamesItsCause) {
    peers::Watchdog dog(60);
    peers::ScriptPeer peer(kPeer, {});
    struct Case {
        const char* mode;
        StatusCode status;
        const char* said;
    } cases[] = {
        {"gzip", VX_E_HTTP_ENCODING, "Content-Encoding: gzip, which was not asked for, and is no XML document as it came"},
        {"cut", VX_E_HTTP_CUT_SHORT, "ended early, after 2 whole responses"},
    };
    for (const Case& c : cases) {
        for (bool stream : {false, true}) {
            SCOPED_TRACE(std::string(c.mode) + (stream ? " stream" : " tree"));
            HttpRequest* r = request(peer.url(std::string("/listing/") + c.mode + "/pkg/"));
            int32_t status = 0;
            XmlDocument* tree = nullptr;
            XmlHandlers none{};
            StatusCode st = stream ? r->sendPropfindTo(r, 1, nullptr, &status, &none)
                                   : r->sendPropfind(r, 1, nullptr, &status, &tree);
            r->release(r);
            EXPECT_EQ(st, c.status) << journal.all();
            EXPECT_EQ(tree, nullptr);
            std::string said = qelhost::formatMessage(c.status, {});
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
    }
}

// A header past the bound: said as too large, with its size and the limit, never as memory.
TEST_F(HttpBoundsTest, AResponseHeaderPastTheBoundIsSaidSo) {
    peers::Watchdog dog(60);
    peers::ScriptPeer peer(kPeer, {});
    for (const char* mode : {"line", "many"}) {
        SCOPED_TRACE(mode);
        HttpRequest* r = request(peer.url(std::string("/bighead/") + mode));
        StringSink sink;
        int32_t status = 0;
        EXPECT_EQ(r->sendGet(r, 0, 0, 0, &status, &sink), VX_E_HTTP_HEADER_TOO_LARGE);
        r->release(r);
        std::string said = qelhost::formatMessage(VX_E_HTTP_HEADER_TOO_LARGE, {});
        EXPECT_NE(said.find("response header too large ("), std::string::npos) << said;
        EXPECT_NE(said.find("limit "), std::string::npos) << said;
        EXPECT_EQ(sink.data, "");
    }
}

// A redirect says it is not followed and where it points (without the login in it); a Digest
// challenge of an algorithm no one speaks says so instead of a bare 401.
TEST_F(HttpBoundsTest, RedirectsAndUnspokenDigestAlgorithmsAreNamed) {
    peers::Watchdog dog(60);
    peers::ScriptPeer peer(kPeer, {});
    HostAllocator* a = control()->hostAllocator;
    HttpRequest* r = request(peer.url("/redirect/pkg/"));
    int32_t status = 0;
    StringSink sink;
    ASSERT_EQ(r->sendGet(r, 0, 0, 0, &status, &sink), 0u);
    EXPECT_EQ(status, 302);
    std::string text = statusText(r, status, a);
    EXPECT_EQ(text, "302 X; redirects are not followed: give the final URL (the server points to "
                    "http://elsewhere.example/pkg/)");
    r->release(r);

    r = request(peer.url("/digestalg/pkg/"), "alice", "Pw0rdXYZ");
    ASSERT_EQ(r->sendMkcol(r, 0, 0, &status), 0u);
    EXPECT_EQ(status, 401);
    EXPECT_EQ(statusText(r, status, a),
              "401 Unauthorized; the server asks for Digest with algorithm SHA-999, which is not supported");
    r->release(r);
}

// A server that asked for Digest and then offers only Basic never gets the password in clear:
// through vxhttp (each request of its own, as a publish makes them) and through the SOAP call.
TEST_F(HttpBoundsTest, ALoginNeverGetsWeakerWithinARun) {
    peers::Watchdog dog(60);
    const std::string user = "alice", password = "Pw0rdXYZ";
    peers::ScriptPeer dav(kPeer, {"HOSTILE_LOGIN=alice:Pw0rdXYZ", "HOSTILE_DIGEST_FOR=2"});
    std::vector<StatusCode> got;
    for (int i = 0; i < 4; ++i) {
        HttpRequest* r = request(dav.url("/downgrade/pkg" + std::to_string(i) + "/"), user, password);
        int32_t status = 0;
        got.push_back(r->sendMkcol(r, 0, 0, &status));
        if (got.back() == 0) {
            EXPECT_EQ(status, 201);
        }
        r->release(r);
    }
    // The first logs in with Digest; once the server offers only Basic, every request is refused
    // (how many Digest challenges a request takes depends on whether it learns the login first).
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], 0u);
    auto weaker = std::find(got.begin(), got.end(), VX_E_HTTP_WEAKER_LOGIN);
    ASSERT_NE(weaker, got.end());
    EXPECT_TRUE(std::all_of(weaker, got.end(), [](StatusCode s) { return s == VX_E_HTTP_WEAKER_LOGIN; }));
    EXPECT_TRUE(std::all_of(got.begin(), weaker, [](StatusCode s) { return s == 0; }));
    std::string said = qelhost::formatMessage(VX_E_HTTP_WEAKER_LOGIN, {});
    EXPECT_NE(said.find("now offers only Basic"), std::string::npos) << said;
    std::string log = shelltest::readFile(dav.log());
    EXPECT_EQ(log.find(" Basic"), std::string::npos) << log;
    EXPECT_NE(log.find(" Digest"), std::string::npos) << log;

    peers::ScriptPeer site(kPeer, {"HOSTILE_LOGIN=alice:Pw0rdXYZ", "HOSTILE_DIGEST_FOR=1"});
    std::string url = site.url("/downgrade/_vti_bin/Lists.asmx"), action = "http://schemas.microsoft.com/sharepoint/soap/GetList";
    SoapCallDesc call = soapCall(url, action, user, password);
    XmlHandlers handlers{};
    EXPECT_EQ(qelnet::soapInvoke("<Envelope/>", &call, kEncodingUtf8, &handlers, &journal), 0u) << journal.all();
    EXPECT_EQ(qelnet::soapInvoke("<Envelope/>", &call, kEncodingUtf8, &handlers, &journal), VX_E_HTTP_WEAKER_LOGIN);
    log = shelltest::readFile(site.log());
    EXPECT_EQ(log.find(" Basic"), std::string::npos) << log;
}

// A password sent as Basic over plain http:// is said once per server and run; not to the
// loopback address 127.0.0.1, where nothing is on the way.
TEST_F(HttpBoundsTest, ABasicLoginOverPlainHttpIsSaidOncePerServer) {
    peers::Watchdog dog(60);
    peers::ScriptPeer far(kPeer, {"HOSTILE_LOGIN=alice:Pw0rdXYZ", "HOSTILE_HOST=127.0.0.2"});
    peers::ScriptPeer near(kPeer, {"HOSTILE_LOGIN=alice:Pw0rdXYZ"});
    ASSERT_GT(far.port(), 0);
    for (int i = 0; i < 3; ++i)
        for (const std::string& base : {"http://127.0.0.2:" + std::to_string(far.port()), near.url("")}) {
            HttpRequest* r = request(base + "/pp200/kept/p" + std::to_string(i) + "/", "alice", "Pw0rdXYZ");
            int32_t status = 0;
            EXPECT_EQ(r->sendMkcol(r, 0, 0, &status), 0u);
            EXPECT_EQ(status, 201);
            r->release(r);
        }
    int warnings = 0;
    for (const std::string& m : host().issuedMessages()) {
        if (m.find("HTTP Basic login over plain http://") == std::string::npos) continue;
        ++warnings;
        EXPECT_NE(m.find("127.0.0.2:" + std::to_string(far.port())), std::string::npos) << m;
    }
    EXPECT_EQ(warnings, 1);
}

// Hostile XML from a server: a PROPFIND reply read as it arrives, one kept for a tree and a
// SOAP reply end within seconds, the message naming the kind of reply, the request and the bound.
TEST_F(HttpBoundsTest, HostileXmlRepliesEndAtTheBoundNamingTheRequest) {
    peers::Watchdog dog(90);
    peers::ScriptPeer peer(kPeer, {});
    struct Case {
        const char* shape;
        StatusCode status;
        const char* why;
    } cases[] = {
        {"deep", VX_E_XML_LIMIT, "elements nested deeper than 256"},
        {"attrs", VX_E_XML_LIMIT, "more than 512 attributes on one element"},
        {"value", VX_E_XML_LIMIT, "an attribute value longer than 1048576 bytes"},
        {"doctype", VX_E_XML_PARSE, "a document type declaration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        auto start = std::chrono::steady_clock::now();
        std::string url = peer.url(std::string("/xml/") + c.shape + "/1/pkg/");
        HttpRequest* r = request(url);
        XmlHandlers none{};
        int32_t status = 0;
        EXPECT_EQ(r->sendPropfindTo(r, 1, nullptr, &status, &none), c.status);
        r->release(r);
        std::string said = qelhost::formatMessage(c.status, {});
        EXPECT_NE(said.find("WebDAV multistatus reply to PROPFIND " + url + ": " + c.why), std::string::npos) << said;

        std::string soapUrl = peer.url(std::string("/xml/") + c.shape + "/1/_vti_bin/Lists.asmx");
        std::string action = "http://schemas.microsoft.com/sharepoint/soap/GetListItems";
        SoapCallDesc call = soapCall(soapUrl, action);
        EXPECT_EQ(qelnet::soapInvoke("<Envelope/>", &call, kEncodingUtf8, &none, &journal), c.status);
        said = qelhost::formatMessage(c.status, {});
        EXPECT_NE(said.find("SOAP reply to GetListItems at " + soapUrl + ": " + c.why), std::string::npos) << said;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    // A reply kept for a tree says what it was too (no longer a "SOAP reply").
    std::string url = peer.url("/xml/doctype/0/pkg/");
    HttpRequest* r = request(url);
    XmlDocument* reply = nullptr;
    int32_t status = 0;
    EXPECT_EQ(r->sendPropfind(r, 0, nullptr, &status, &reply), VX_E_XML_PARSE);
    EXPECT_EQ(reply, nullptr);
    r->release(r);
    std::string said = qelhost::formatMessage(VX_E_XML_PARSE, {});
    EXPECT_NE(said.find("WebDAV multistatus reply to PROPFIND " + url + ": a document type declaration"),
              std::string::npos) << said;
}

}  // namespace
