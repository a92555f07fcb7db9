// Habits of real servers that would cost a client without bound (tests/peers/digest_peer.py): a
// Digest server that answers every fresh login stale=true with yet another nonce, and a server
// (or proxy) that never answers "Expect: 100-continue". The first ends within a few requests,
// naming the loop; the second is waited for once in the run, also while its nonces end and a
// connection drops in the middle of a body.
#include <fstream>
#include <sstream>
#include "host/ext_xml/soap_call.h"
#include "tests/net/net_test_support.h"
#include "tests/peers/script_peer.h"
#include "tests/peers/watchdog.h"

using namespace nettest;

namespace {

const char* const kDigestPeer = QEL_SOURCE_DIR "/tests/peers/digest_peer.py";
const std::string kUser = "alice", kPassword = "Pw0rdXYZ";

// A line of the peer's log: "METHOD PATH AUTH EXPECT LENGTH".
struct Seen {
    std::string method, path, auth, expect;
    long length = 0;
};

std::vector<Seen> seen(const peers::ScriptPeer& peer, const std::string& pathPart = {}) {
    std::vector<Seen> out;
    std::ifstream in(peer.log());
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Seen s;
        words >> s.method >> s.path >> s.auth >> s.expect >> s.length;
        if (s.path.find(pathPart) != std::string::npos) out.push_back(s);
    }
    return out;
}

class ServerHabitsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        http = loadExtension<HttpExtension>(control(), u"vxhttp");
        ASSERT_NE(http, nullptr);
        client = http->createClient(http, nullptr, 0);
    }
    void TearDown() override {
        if (client) client->release(client);
        if (http) http->release(http);
        HostTest::TearDown();
    }
    // A request of the session's client, as the transports make them.
    HttpRequest* request(const std::string& url) {
        HttpRequestDesc d = requestDesc(url, kUser, kPassword);
        d.client = client;
        return http->createRequest(http, &d, &journal, 0);
    }
    std::string statusText(HttpRequest* r, int32_t status) {
        HostAllocator* a = control()->hostAllocator;
        char* t = r->statusText(r, a, status);
        std::string s = t ? t : "";
        if (t) a->free(a, t, static_cast<int64_t>(s.size()) + 1, 0);
        return s;
    }
    // A PUT of `body` from a producer that cannot rewind; its HTTP status in *status.
    StatusCode put(const std::string& url, const std::string& body, int32_t* status, int* produced = nullptr) {
        HttpRequest* r = request(url);
        StringProducer producer(body, 4096);
        StatusCode st = r->sendPut(r, u"application/octet-stream", 24, 0, static_cast<int64_t>(body.size()), 0, 0,
                                   status, &producer);
        if (produced) *produced = producer.calls;
        if (st == 0 && *status == 401) lastText = statusText(r, *status);
        r->release(r);
        return st;
    }

    HttpExtension* http = nullptr;
    HttpClient* client = nullptr;
    LineJournal journal;
    std::string lastText;
};

// Every way a request meets the loop ends it after the second stale answer: a few requests, the
// 401 as the outcome, the loop named; a body that cannot be sent twice never goes.
TEST_F(ServerHabitsTest, AStaleNonceLoopEndsAtTheSecondStaleAnswer) {
    peers::Watchdog dog(60);
    peers::ScriptPeer peer(kDigestPeer, {"DIGEST_STALE=always"});
    ASSERT_GT(peer.port(), 0);
    const char* kLoop = "a stale-nonce loop";
    enum class Kind { propfindTree, propfindStream, put, mkcol, get };
    struct Case {
        const char* path;
        Kind kind;
    } cases[] = {{"/tree/", Kind::propfindTree}, {"/stream/", Kind::propfindStream}, {"/put/f.bin", Kind::put},
                 {"/mkcol/", Kind::mkcol},       {"/get/f.bin", Kind::get}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int32_t status = 0;
        StatusCode st = 0;
        int produced = 0;
        if (c.kind == Kind::put) {
            st = put(peer.url(c.path), std::string(10000, 'p'), &status, &produced);
        } else {
            HttpRequest* r = request(peer.url(c.path));
            XmlDocument* tree = nullptr;
            XmlHandlers none{};
            StringSink sink;
            if (c.kind == Kind::propfindTree) st = r->sendPropfind(r, 1, nullptr, &status, &tree);
            if (c.kind == Kind::propfindStream) st = r->sendPropfindTo(r, 1, nullptr, &status, &none);
            if (c.kind == Kind::mkcol) st = r->sendMkcol(r, 0, 0, &status);
            if (c.kind == Kind::get) st = r->sendGet(r, 0, 0, 0, &status, &sink);
            EXPECT_EQ(tree, nullptr);
            EXPECT_EQ(sink.data, "");
            lastText = statusText(r, status);
            r->release(r);
        }
        EXPECT_EQ(st, 0u) << journal.all();
        EXPECT_EQ(status, 401);
        EXPECT_NE(lastText.find(kLoop), std::string::npos) << lastText;
        // The challenge, a login answered stale, the fresh login answered stale again.
        EXPECT_LE(seen(peer, c.path).size(), 3u);
        EXPECT_EQ(produced, 0);
    }
    for (const Seen& s : seen(peer, "/put/")) EXPECT_EQ(s.method, "HEAD");

    const std::string url = peer.url("/soap/_vti_bin/Lists.asmx");
    const std::string action = "http://schemas.microsoft.com/sharepoint/soap/GetList";
    SoapCallDesc call = soapCall(url, action, kUser, kPassword);
    XmlHandlers none{};
    EXPECT_EQ(qelnet::soapInvoke("<Envelope/>", &call, kEncodingUtf8, &none, &journal), VX_E_SOAP_HTTP);
    EXPECT_NE(journal.all().find("401 " + action + " " + url + ": the server answered a fresh Digest login stale=true again"),
              std::string::npos)
        << journal.all();
    EXPECT_LE(seen(peer, "/soap/").size(), 3u);
}

// A server that never answers 100 Continue costs the wait once in the run: the later bodies go
// at once. Under Digest each is preceded by a probe that renews a nonce that ended between
// requests (here every second use), and a PUT whose connection drops in the middle of its body
// fails alone. A server that answers 100 keeps being asked.
TEST_F(ServerHabitsTest, AServerThatNeverAnswers100IsWaitedForOnce) {
    peers::Watchdog dog(90);
    peers::ScriptPeer silent(kDigestPeer, {"DIGEST_CONTINUE=no", "DIGEST_NONCE_USES=2", "DIGEST_DROP_PUT=5"});
    peers::ScriptPeer answering(kDigestPeer, {"DIGEST_NONCE_USES=2"});
    ASSERT_GT(silent.port(), 0);
    ASSERT_GT(answering.port(), 0);
    for (const peers::ScriptPeer* peer : {&silent, &answering}) {
        const bool answers = peer == &answering;
        SCOPED_TRACE(answers ? "answering" : "silent");
        std::vector<std::string> bodies;
        for (int i = 0; i < 10; ++i) {
            bodies.push_back(patternBytes(20000, static_cast<unsigned>(i + 1)));
            int32_t status = 0;
            StatusCode st = put(peer->url("/p/f" + std::to_string(i) + ".bin"), bodies.back(), &status);
            if (!answers && i == 4) {
                EXPECT_NE(st, 0u) << "the dropped PUT";
                continue;
            }
            EXPECT_EQ(st, 0u) << i << " " << journal.all();
            EXPECT_EQ(status, 201) << i;
        }
        std::vector<Seen> puts;
        for (const Seen& s : seen(*peer, "/p/"))
            if (s.method == "PUT" && s.auth == "Digest" && s.length != 0) puts.push_back(s);
        ASSERT_EQ(puts.size(), 10u);
        for (size_t i = 0; i < puts.size(); ++i) {
            EXPECT_EQ(puts[i].expect, answers || i == 0 ? "expect" : "-") << i;
            if (!answers && i == 4) continue;
            EXPECT_EQ(puts[i].length, 20000) << i;
            HttpRequest* r = request(peer->url("/p/f" + std::to_string(i) + ".bin"));
            StringSink sink;
            int32_t status = 0;
            EXPECT_EQ(r->sendGet(r, 0, 0, 0, &status, &sink), 0u);
            r->release(r);
            EXPECT_EQ(sink.data == bodies[i], true) << i;
        }
    }
}

// A server that gives its final answer before the body went: the answer is not to the body, and
// the failure says so.
TEST_F(ServerHabitsTest, AFinalAnswerBeforeTheBodyIsNoSuccess) {
    peers::Watchdog dog(60);
    peers::ScriptPeer peer(kDigestPeer, {"DIGEST_EARLY=yes"});
    ASSERT_GT(peer.port(), 0);
    int32_t status = 0;
    StatusCode st = put(peer.url("/early/f.bin"), std::string(20000, 'e'), &status);
    EXPECT_EQ(st, VX_E_HTTP_TRANSFER) << journal.all();
    std::string said = qelhost::formatMessage(VX_E_HTTP_TRANSFER, {});
    EXPECT_NE(said.find("answered 201 Created before the request's body had gone (0 bytes of it sent)"), std::string::npos)
        << said;
}

}  // namespace

namespace {

// A nonce that ends at the probe before a PUT, and the fresh one the probe got ends again at the
// PUT itself, whose body cannot be sent twice and went (the server never answers 100): two
// nonces that ended, one per request, are no stale-nonce loop; the PUT fails saying its login
// ended after part of its body had gone.
TEST_F(ServerHabitsTest, ANonceEndingAtTheProbeAndAgainAtAPutIsNoLoop) {
    peers::Watchdog dog(60);
    peers::ScriptPeer peer(kDigestPeer, {"DIGEST_CONTINUE=no", "DIGEST_NONCE_USES=1"});
    ASSERT_GT(peer.port(), 0);
    int32_t status = 0;
    put(peer.url("/n/first.bin"), "first", &status);   // learns that 100 never comes
    const size_t before = seen(peer).size();
    int produced = 0;
    StatusCode st = put(peer.url("/n/second.bin"), std::string(10000, 's'), &status, &produced);
    EXPECT_EQ(st, VX_E_HTTP_LOGIN_ENDED) << journal.all();
    EXPECT_NE(journal.all().find("after part of the body had gone"), std::string::npos) << journal.all();
    EXPECT_EQ(journal.all().find("stale-nonce loop"), std::string::npos) << journal.all();
    std::vector<Seen> after = seen(peer, "/n/second.bin");
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(after.size(), seen(peer).size() - before);
    // The probe, its fresh login, the PUT whose body went once.
    EXPECT_EQ(after[0].method, "HEAD");
    EXPECT_EQ(after.back().method, "PUT");
    EXPECT_EQ(after.back().length, 10000);
    int bodies = 0;
    for (const Seen& s : after) bodies += s.method == "PUT" && s.length > 0;
    EXPECT_EQ(bodies, 1);
}

}  // namespace

namespace {

// A change the server carried out whose answer never came (the connection closed after the whole
// request) may have been carried out: it is never sent again, neither by the exchange nor by curl
// on a kept connection, and the failure says so. Bodiless changes (DELETE, MKCOL, MOVE) are whole
// at once; a PROPPATCH on a kept connection goes whole once the wait for 100 Continue passed.
TEST_F(ServerHabitsTest, AChangeWhoseAnswerIsLostIsNotSentAgain) {
    peers::Watchdog dog(60);
    peers::ScriptPeer peer(kDigestPeer, {"DIGEST_CONTINUE=no", "DIGEST_LOSE=DELETE,MKCOL,MOVE,PROPPATCH"});
    ASSERT_GT(peer.port(), 0);
    auto carriedOut = [&](const std::string& path, const std::string& method) {
        int n = 0;
        for (const Seen& s : seen(peer, path)) n += s.method == method && s.auth == "Digest";
        return n;
    };
    auto expectLost = [&](StatusCode st) {
        EXPECT_EQ(st, VX_E_HTTP_TRANSFER) << journal.all();
        const std::string said = qelhost::formatMessage(VX_E_HTTP_TRANSFER, {});
        EXPECT_NE(said.find("it may have been carried out"), std::string::npos) << said;
    };
    for (const char* method : {"DELETE", "MKCOL", "MOVE"}) {
        SCOPED_TRACE(method);
        const std::string path = std::string("/bodiless/") + method;
        HttpRequest* r = request(peer.url(path));
        int32_t status = 0;
        XmlDocument* reply = nullptr;
        StatusCode st = std::string(method) == "DELETE" ? r->sendDelete(r, 0, 0, &status)
                        : std::string(method) == "MKCOL" ? r->sendMkcol(r, 0, 0, &status)
                                                         : r->sendMethod(r, "MOVE", 4, nullptr, &status, &reply);
        if (reply) reply->release(reply);
        r->release(r);
        expectLost(st);
        EXPECT_EQ(carriedOut(path, method), 1) << readFileOrMissing(peer.log());
        // The failure names its method, a MOVE (or LOCK) sent as any other method too.
        const std::string named = std::string("broke off: ") + method + " (" + method + " http";
        EXPECT_NE(journal.all().find(named), std::string::npos) << journal.all();
    }

    // A kept connection: a GET leaves it open with a login, the PROPPATCH goes on it.
    auto* xml = loadExtension<XmlExtension>(control(), u"vxexml");
    XmlDocumentDesc dd = davDocumentDesc("D", "propertyupdate");
    XmlDocument* body = xml->createDocument(xml, &dd, &journal, 0);
    ASSERT_NE(body, nullptr);
    int32_t status = 0;
    StringSink sink;
    HttpRequest* get = request(peer.url("/kept/before"));
    EXPECT_EQ(get->sendGet(get, 0, 0, 0, &status, &sink), 0u) << journal.all();
    get->release(get);
    HttpRequest* r = request(peer.url("/kept/p"));
    XmlDocument* reply = nullptr;
    StatusCode st = r->sendMethod(r, "PROPPATCH", 9, body, &status, &reply);
    if (reply) reply->release(reply);
    r->release(r);
    body->release(body);
    xml->release(xml);
    expectLost(st);
    EXPECT_EQ(carriedOut("/kept/p", "PROPPATCH"), 1) << readFileOrMissing(peer.log());
}

}  // namespace
