// vxhttp against a real Apache httpd: methods, bodies, authentication, proxy, TLS, traces.
#include <filesystem>
#include <fstream>
#include "tests/net/net_test_support.h"
#include "tests/peers/peer_servers.h"

using namespace nettest;

namespace {

struct Creds {
    std::string user, password, proxy;
    bool debug = false;
    Journal* trace = nullptr;
};

class HttpTest : public HostTest {
protected:
    static peers::Apache* apache;
    static void SetUpTestSuite() {
        apache = new peers::Apache();
        if (!apache->start()) {
            delete apache;
            apache = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete apache;
        apache = nullptr;
    }
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_NE(apache, nullptr) << "apache did not start";
        http = loadExtension<HttpExtension>(control(), u"vxhttp");
        ASSERT_NE(http, nullptr);
    }
    void TearDown() override {
        if (http) http->release(http);
        qelhost::setConfigValue(kHttpCaFileConfig, "");
        HostTest::TearDown();
    }

    HttpRequest* request(const std::string& url, const Creds& c = {}) {
        HttpRequestDesc d{};
        d.url = url.c_str();
        d.urlLength = static_cast<int64_t>(url.size());
        if (!c.user.empty()) { d.user = c.user.c_str(); d.userLength = static_cast<int64_t>(c.user.size()); }
        if (!c.password.empty()) { d.password = c.password.c_str(); d.passwordLength = static_cast<int64_t>(c.password.size()); }
        if (!c.proxy.empty()) { d.proxyUrl = c.proxy.c_str(); d.proxyUrlLength = static_cast<int64_t>(c.proxy.size()); }
        d.debug = c.debug ? 1 : 0;
        d.traceTarget = c.trace;
        d.sessionEncoding = kEncodingUtf8;
        d.flags = 0xa4000000u;
        return http->createRequest(http, &d, &journal, 0);
    }
    StatusCode put(const std::string& url, const std::string& body, int32_t* status, const Creds& c = {},
                   bool withLength = false) {
        HttpRequest* r = request(url, c);
        EXPECT_NE(r, nullptr);
        if (!r) return VX_E_BAD_OBJECT;
        StringProducer p(body, 7000);
        StatusCode st = r->sendPut(r, u"application/zip", 15, 0, withLength ? static_cast<int64_t>(body.size()) : 0, 0, 0,
                                   status, &p);
        EXPECT_EQ(p.callsAfterEnd, 0) << "producer was asked again after its end";
        r->release(r);
        return st;
    }
    StatusCode get(const std::string& url, int32_t* status, StringSink& sink, const Creds& c = {}) {
        HttpRequest* r = request(url, c);
        EXPECT_NE(r, nullptr);
        if (!r) return VX_E_BAD_OBJECT;
        StatusCode st = r->sendGet(r, 0, 0, 0, status, &sink);
        r->release(r);
        return st;
    }

    HttpExtension* http = nullptr;
    LineJournal journal;
};
peers::Apache* HttpTest::apache = nullptr;

TEST_F(HttpTest, PutThenGetIsByteIdenticalChunkedAndWithLength) {
    for (bool withLength : {false, true}) {
        std::string body = patternBytes(300000 + (withLength ? 1 : 0));
        std::string url = apache->url(withLength ? "/dav/len.bin" : "/dav/chunked.bin");
        int32_t status = 0;
        ASSERT_EQ(put(url, body, &status, {}, withLength), 0u) << journal.all();
        EXPECT_EQ(status, 201);
        EXPECT_TRUE(readFileOrMissing(apache->davDir + (withLength ? "/len.bin" : "/chunked.bin")) == body);
        StringSink sink;
        ASSERT_EQ(get(url, &status, sink), 0u);
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(sink.data == body);
        EXPECT_EQ(sink.finals, 1);
    }
}

TEST_F(HttpTest, MissingResourceGivesItsStatusAndNoBodyToTheSink) {
    StringSink sink;
    int32_t status = 0;
    HttpRequest* r = request(apache->url("/dav/absent.qpk"));
    ASSERT_EQ(r->sendGet(r, 0, 0, 0, &status, &sink), 0u);
    EXPECT_EQ(status, 404);
    EXPECT_TRUE(sink.data.empty());
    EXPECT_EQ(sink.finals, 1);
    char* text = r->statusText(r, control()->hostAllocator, status);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "404 Not Found");
    control()->hostAllocator->free(control()->hostAllocator, text, static_cast<int64_t>(std::strlen(text)) + 1, 0);
    r->release(r);
}

TEST_F(HttpTest, MethodsAndRefusedDelete) {
    int32_t status = 0;
    HttpRequest* r = request(apache->url("/dav/coll/"));
    ASSERT_EQ(r->sendMkcol(r, 0, 0, &status), 0u);
    EXPECT_EQ(status, 201);
    r->release(r);
    ASSERT_EQ(put(apache->url("/dav/coll/a.txt"), "hello", &status), 0u);
    r = request(apache->url("/dav/coll/a.txt"));
    ASSERT_EQ(r->sendHead(r, &status), 0u);
    EXPECT_EQ(status, 200);
    r->release(r);

    // No automatic redirect: the collection without its '/' answers 301 as it is.
    r = request(apache->url("/dav/coll"));
    StringSink sink;
    ASSERT_EQ(r->sendGet(r, 0, 0, 0, &status, &sink), 0u);
    EXPECT_EQ(status, 301);
    const char* loc = nullptr;
    int64_t locLength = 0;
    EXPECT_EQ(r->responseHeader(r, "location", 8, &loc, &locLength), 0u);
    r->release(r);

    r = request(apache->url("/readonly/coll/a.txt"));
    ASSERT_EQ(r->sendDelete(r, 0, 0, &status), 0u);
    EXPECT_EQ(status, 403);
    r->release(r);
    EXPECT_TRUE(std::filesystem::exists(apache->davDir + "/coll/a.txt"));

    r = request(apache->url("/dav/coll/a.txt"));
    ASSERT_EQ(r->sendDelete(r, 0, 0, &status), 0u);
    EXPECT_EQ(status, 204);
    r->release(r);
    EXPECT_FALSE(std::filesystem::exists(apache->davDir + "/coll/a.txt"));
}

TEST_F(HttpTest, PropfindReplyIsWalkedByNamespace) {
    int32_t status = 0;
    ASSERT_EQ(put(apache->url("/dav/pf.txt"), "x", &status), 0u);
    auto* xml = loadExtension<XmlExtension>(control(), u"vxexml");
    XmlDocumentDesc dd = davDocumentDesc("D", "propfind");
    XmlDocument* body = xml->createDocument(xml, &dd, &journal, 0);
    ASSERT_NE(body, nullptr);
    XmlNode* allprop = body->createElement(body, "D:allprop", 9, nullptr, &journal);
    XmlNode* root = body->documentElement(body);
    ASSERT_NE(root->appendChild(root, allprop, 0, 1, &journal), nullptr);
    HttpRequest* r = request(apache->url("/dav/pf.txt"));
    XmlDocument* reply = nullptr;
    ASSERT_EQ(r->sendPropfind(r, 0, body, &status, &reply), 0u) << journal.all();
    EXPECT_EQ(status, 207);
    ASSERT_NE(reply, nullptr);
    XmlNode* ms = reply->documentElement(reply);
    const char *local, *ns;
    int64_t ll, nl;
    ms->name(ms, &local, &ll, &ns, &nl);
    EXPECT_EQ(std::string(local, ll), "multistatus");
    EXPECT_EQ(std::string(ns, nl), "DAV:");
    reply->release(reply);
    body->release(body);
    r->release(r);
    xml->release(xml);
}

TEST_F(HttpTest, ProducerAndSinkStatusesComeBackUnchanged) {
    constexpr StatusCode kOwn = 0x80991234u;
    HttpRequest* r = request(apache->url("/dav/fail.bin"));
    StringProducer p(patternBytes(100000), 1000);
    p.failWith = PUB_E_HTTP_BODY;
    int32_t status = 0;
    EXPECT_EQ(r->sendPut(r, nullptr, 0, 0, 0, 0, 0, &status, &p), PUB_E_HTTP_BODY);
    r->release(r);

    ASSERT_EQ(put(apache->url("/dav/sinkfail.bin"), patternBytes(50000), &status), 0u);
    StringSink sink;
    sink.failWith = kOwn;
    EXPECT_EQ(get(apache->url("/dav/sinkfail.bin"), &status, sink), kOwn);
    EXPECT_EQ(sink.finals, 0);
}

TEST_F(HttpTest, BasicAndDigestLoginsAndANonRewindableUpload) {
    std::string body = patternBytes(200000, 3);
    for (const char* scheme : {"/basic", "/digest"}) {
        SCOPED_TRACE(scheme);
        int32_t status = 0;
        Creds wrong{"alice", "not-her-password", ""};
        ASSERT_EQ(put(apache->url(std::string(scheme) + "/auth.bin"), body, &status, wrong), 0u);
        EXPECT_EQ(status, 401);
        Creds right{"alice", "s3cret-A", ""};
        ASSERT_EQ(put(apache->url(std::string(scheme) + "/auth.bin"), body, &status, right), 0u) << journal.all();
        EXPECT_TRUE(status == 201 || status == 204) << status;
        EXPECT_TRUE(readFileOrMissing(apache->davDir + "/auth.bin") == body);
        StringSink sink;
        ASSERT_EQ(get(apache->url(std::string(scheme) + "/auth.bin"), &status, sink, right), 0u);
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(sink.data == body);
        std::filesystem::remove(apache->davDir + "/auth.bin");
    }
}

TEST_F(HttpTest, HttpsNeedsTheConfiguredCa) {
    int32_t status = 0;
    StatusCode st = put(apache->url("/dav/tls.bin", true), "secret body", &status);
    EXPECT_EQ(st, VX_E_HTTP_TLS) << journal.all();
    qelhost::setConfigValue(kHttpCaFileConfig, apache->caFile);
    ASSERT_EQ(put(apache->url("/dav/tls.bin", true), "secret body", &status), 0u) << journal.all();
    EXPECT_EQ(status, 201);
    StringSink sink;
    ASSERT_EQ(get(apache->url("/dav/tls.bin", true), &status, sink), 0u);
    EXPECT_EQ(sink.data, "secret body");
}

TEST_F(HttpTest, ACaFileThatCannotBeReadIsNamed) {
    qelhost::setConfigValue(kHttpCaFileConfig, apache->dir + "/no-such-ca.pem");
    HttpRequest* r = request(apache->url("/dav/tls.bin", true));
    EXPECT_EQ(r, nullptr);
    if (r) r->release(r);
    EXPECT_EQ(journal.last, VX_E_HTTP_TLS);
    EXPECT_NE(journal.all().find("QEL_HTTP_CAFILE names " + apache->dir + "/no-such-ca.pem"), std::string::npos)
        << journal.all();
}

TEST_F(HttpTest, ForwardProxyWithProxyAuthentication) {
    int32_t status = 0;
    ASSERT_EQ(put(apache->url("/dav/proxied.txt"), "via proxy", &status), 0u);
    StringSink sink;
    Creds noAuth;
    noAuth.proxy = apache->proxyUrl(false);
    ASSERT_EQ(get(apache->url("/dav/proxied.txt"), &status, sink, noAuth), 0u);
    EXPECT_EQ(status, 407);
    EXPECT_TRUE(sink.data.empty());
    Creds withAuth;
    withAuth.proxy = apache->proxyUrl(true);
    StringSink sink2;
    ASSERT_EQ(get(apache->url("/dav/proxied.txt"), &status, sink2, withAuth), 0u) << journal.all();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(sink2.data, "via proxy");
    // A PUT through the proxy, with server Digest auth and a body that is produced once.
    Creds both{"bob", "pw-of-bob", apache->proxyUrl(true)};
    ASSERT_EQ(put(apache->url("/digest/proxied.bin"), patternBytes(70000), &status, both), 0u) << journal.all();
    EXPECT_EQ(status, 201);
    // TLS through the proxy (CONNECT).
    qelhost::setConfigValue(kHttpCaFileConfig, apache->caFile);
    StringSink sink3;
    ASSERT_EQ(get(apache->url("/dav/proxied.txt", true), &status, sink3, withAuth), 0u) << journal.all();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(sink3.data, "via proxy");
}

TEST_F(HttpTest, TracesNeverShowCredentials) {
    LineJournal trace;
    int32_t status = 0;
    Creds c{"alice", "s3cret-A", apache->proxyUrl(true), true, &trace};
    ASSERT_EQ(put(apache->url("/basic/traced.txt"), "t", &status, c), 0u) << journal.all();
    EXPECT_EQ(status, 201);
    Creds d{"bob", "pw-of-bob", "", true, &trace};
    StringSink sink;
    ASSERT_EQ(get(apache->url("/digest/traced.txt"), &status, sink, d), 0u);
    EXPECT_EQ(status, 200);
    std::string all = trace.all() + journal.all();
    EXPECT_NE(all.find("/basic/traced.txt HTTP/1.1"), std::string::npos) << all;
    EXPECT_NE(all.find("Authorization: [redacted]"), std::string::npos) << all;
    for (const char* secret : {"s3cret-A", "pw-of-bob", "proxy-pw", "YWxpY2U6czNjcmV0LUE", "Basic YWxp", "response=\""})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
}

TEST_F(HttpTest, BadUrlsAreRefusedWithoutEchoingThem) {
    for (std::string url : {"ftp://127.0.0.1/x", "http://user:topsecret@127.0.0.1:1/\r\nX: y", "not a url"}) {
        HttpRequest* r = request(url);
        EXPECT_EQ(r, nullptr) << url;
        if (r) r->release(r);
    }
    EXPECT_EQ(journal.all().find("topsecret"), std::string::npos);
    int32_t status = 0;
    StringSink sink;
    EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(peers::freePort()) + "/x", &status, sink), VX_E_HTTP_CONNECT);
}

}  // namespace

namespace {

// A request made for a client, so that later requests of the same server and login take over
// its handle (with the Digest state it holds).
struct ClientRequests {
    HttpExtension* http;
    HttpClient* client;
    Journal* journal;
    HttpRequest* make(const std::string& url, const Creds& c) const {
        HttpRequestDesc d{};
        d.url = url.c_str();
        d.urlLength = static_cast<int64_t>(url.size());
        d.user = c.user.c_str();
        d.userLength = static_cast<int64_t>(c.user.size());
        d.password = c.password.c_str();
        d.passwordLength = static_cast<int64_t>(c.password.size());
        if (!c.proxy.empty()) {
            d.proxyUrl = c.proxy.c_str();
            d.proxyUrlLength = static_cast<int64_t>(c.proxy.size());
        }
        d.sessionEncoding = kEncodingUtf8;
        d.flags = 0xa4000000u;
        d.client = client;
        return http->createRequest(http, &d, journal, 0);
    }
};

// What a publish does on one client: MKCOL, a PUT whose body is produced once, DELETE. The
// handle that made the collection already holds a Digest nonce, so a probe before the PUT is
// not challenged; the scheme must still be the one the server named.
TEST_F(HttpTest, DigestLoginHoldsFromMkcolToPutToDeleteForServerAndProxy) {
    struct Case {
        const char* path;
        Creds creds;
    } cases[] = {
        {"/digest/made/", {"alice", "s3cret-A", ""}},
        {"/dav/viaproxy/", {"", "", ""}},
        {"/digest/both/", {"bob", "pw-of-bob", ""}},
    };
    std::string proxyLogin = apache->proxyUser.first + ":" + apache->proxyUser.second + "@";
    cases[1].creds.proxy = apache->digestProxyUrl().insert(7, proxyLogin);
    cases[2].creds.proxy = cases[1].creds.proxy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ClientRequests make{http, http->createClient(http, &journal, 0), &journal};
        int32_t status = 0;
        HttpRequest* r = make.make(apache->url(c.path), c.creds);
        ASSERT_NE(r, nullptr) << journal.all();
        ASSERT_EQ(r->sendMkcol(r, 0, 0, &status), 0u) << journal.all();
        EXPECT_EQ(status, 201);
        r->release(r);
        for (const char* name : {"a.bin", "b.bin"}) {
            r = make.make(apache->url(std::string(c.path) + name), c.creds);
            StringProducer body(patternBytes(80000), 5000);
            ASSERT_EQ(r->sendPut(r, nullptr, 0, 0, 0, 0, 0, &status, &body), 0u) << journal.all();
            EXPECT_EQ(status, 201) << name;
            r->release(r);
        }
        r = make.make(apache->url(c.path), c.creds);
        ASSERT_EQ(r->sendDelete(r, 0, 0, &status), 0u) << journal.all();
        EXPECT_EQ(status, 204);
        r->release(r);
        make.client->release(make.client);
        EXPECT_FALSE(std::filesystem::exists(apache->davDir + c.path));
    }
    std::string errors = readFileOrMissing(apache->dir + "/error.log");
    EXPECT_EQ(errors.find("wrong authentication scheme"), std::string::npos) << errors;
}

// A CR LF (or any control character) in what goes into a request line or header never reaches
// the server: the request is refused, naming the value.
TEST_F(HttpTest, ControlCharactersInLoginOrUrlAreRefusedNamingTheValue) {
    struct Case {
        std::string url;
        Creds creds;
        const char* named;
    } cases[] = {
        {apache->url("/digest/x"), {"alice\r\nX-Injected: 1", "s3cret-A", ""}, "HTTP_USER"},
        {apache->url("/basic/x"), {"alice", "s3cret\n", ""}, "HTTP_PASSWORD"},
        {apache->url("/basic/x"), {"ali\x1b" "ce", "s3cret-A", ""}, "HTTP_USER"},
        {"http://alice%0d%0aX:%0a@127.0.0.1:" + std::to_string(apache->httpPort) + "/digest/x", {}, "the user in the URL"},
        {apache->url("/dav/x\r\nX: y"), {}, "COLLECTION_URL"},
        {apache->url("/dav/x"), {"", "", "http://p:a%0d%0ab@127.0.0.1:1"}, "the password in HTTP_PROXY_URL"},
    };
    for (const Case& c : cases) {
        journal.lines.clear();
        HttpRequest* r = request(c.url, c.creds);
        EXPECT_EQ(r, nullptr) << c.named;
        if (r) r->release(r);
        EXPECT_EQ(journal.last, VX_E_HTTP_CONTROL_CHAR) << journal.all();
        EXPECT_NE(journal.all().find(c.named), std::string::npos) << journal.all();
        EXPECT_EQ(journal.all().find("s3cret"), std::string::npos) << journal.all();
    }
}

// A PROPFIND reply kept whole stops at QEL_DAV_REPLY_LIMIT.
TEST_F(HttpTest, APropfindReplyKeptWholeIsBounded) {
    int32_t status = 0;
    HttpRequest* r = request(apache->url("/dav/bounded/"));
    ASSERT_EQ(r->sendMkcol(r, 0, 0, &status), 0u);
    r->release(r);
    for (int i = 0; i < 300; ++i) std::ofstream(apache->davDir + "/bounded/f" + std::to_string(i) + ".txt") << i;
    qelhost::setConfigValue("QEL_DAV_REPLY_LIMIT", "20000");
    r = request(apache->url("/dav/bounded/"));
    XmlDocument* reply = nullptr;
    EXPECT_EQ(r->sendPropfind(r, 1, nullptr, &status, &reply), VX_E_DAV_REPLY_TOO_LARGE) << journal.all();
    EXPECT_EQ(reply, nullptr);
    EXPECT_NE(journal.all().find("more than 20000 bytes"), std::string::npos) << journal.all();
    r->release(r);
    qelhost::setConfigValue("QEL_DAV_REPLY_LIMIT", "");
}

}  // namespace
