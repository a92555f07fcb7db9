// Kept connections through one HttpClient, counted in the Apache peer's access log: a
// constant number of connections for many PUTs with Basic and Digest, no HEAD once the scheme
// is known, a server that closes connections mid-series, and bodies that are sent only once.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include "tests/net/net_test_support.h"
#include "tests/peers/peer_servers.h"

using namespace nettest;

namespace {

struct LogLine {
    std::string port, method, path;
    int keepAliveNumber = 0, status = 0;
};

std::vector<LogLine> readLog(const std::string& file) {
    std::vector<LogLine> lines;
    std::ifstream in(file);
    for (std::string text; std::getline(in, text);) {
        std::istringstream words(text);
        LogLine l;
        words >> l.port >> l.keepAliveNumber >> l.method >> l.path >> l.status;
        lines.push_back(l);
    }
    return lines;
}

class HttpReuse : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        http = loadExtension<HttpExtension>(control(), u"vxhttp");
        ASSERT_NE(http, nullptr);
        client = http->createClient(http, &journal, 0);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        if (client) client->release(client);
        if (http) http->release(http);
        HostTest::TearDown();
    }
    // One request per PUT, as a transport makes them; the body comes from a producer that
    // cannot rewind.
    void putSeries(peers::Apache& server, const std::string& prefix, int count, const std::string& user,
                   const std::string& password, int pauseAfter = -1, bool tls = false) {
        for (int i = 0; i < count; ++i) {
            if (i == pauseAfter) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            std::string url = server.url(prefix + "/r" + std::to_string(i) + ".txt", tls);
            HttpRequestDesc d = requestDesc(url, user, password);
            d.client = client;
            HttpRequest* r = http->createRequest(http, &d, &journal, 0);
            ASSERT_NE(r, nullptr);
            StringProducer p("body " + std::to_string(i) + "\n", 4);
            int32_t status = 0;
            StatusCode st = r->sendPut(r, u"text/plain", 10, 0, 0, 0, 0, &status, &p);
            r->release(r);
            ASSERT_EQ(st, 0u) << i << " " << journal.all();
            ASSERT_TRUE(status == 201 || status == 204) << i << " " << status;
            ASSERT_EQ(p.callsAfterEnd, 0);
        }
    }
    // Connections (client ports), HEADs, refusals and each path's successful PUTs among the log
    // lines under a prefix. Apache writes a line after its reply: wait for the last one.
    struct Counts {
        size_t connections = 0, heads = 0, refused = 0;
        std::map<std::string, int> okPuts;
    };
    static Counts count(const std::string& log, const std::string& prefix, const std::string& lastPath) {
        for (int i = 0; i < 100; ++i) {
            bool seen = false;
            for (const LogLine& l : readLog(log)) seen |= l.path == lastPath;
            if (seen) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Counts c;
        std::set<std::string> ports;
        for (const LogLine& l : readLog(log)) {
            if (l.path.rfind(prefix, 0) != 0) continue;
            ports.insert(l.port);
            if (l.method == "HEAD") ++c.heads;
            if (l.status == 401) ++c.refused;
            if (l.method == "PUT" && l.status >= 200 && l.status < 300) ++c.okPuts[l.path];
        }
        c.connections = ports.size();
        return c;
    }

    HttpExtension* http = nullptr;
    HttpClient* client = nullptr;
    LineJournal journal;
};

TEST_F(HttpReuse, TwoHundredPutsUseAConstantNumberOfConnections) {
    peers::Apache server;
    ASSERT_TRUE(server.start());
    struct Case { const char* prefix; const char* user; const char* password; };
    for (const Case& c : {Case{"/dav", "", ""}, Case{"/basic", "alice", "s3cret-A"}, Case{"/digest", "bob", "pw-of-bob"}}) {
        SCOPED_TRACE(c.prefix);
        putSeries(server, c.prefix, 200, c.user, c.password);
        Counts n = count(server.accessLog(), c.prefix, std::string(c.prefix) + "/r199.txt");
        EXPECT_LE(n.connections, 1u);   // one connection serves all three series
        EXPECT_LE(n.heads, 2u) << "a HEAD before each PUT";   // one probe: refused, then with credentials
        EXPECT_LE(n.refused, 2u) << "the Digest state is not reused";
        EXPECT_EQ(n.okPuts.size(), 200u);
        for (const auto& [path, times] : n.okPuts) EXPECT_EQ(times, 1) << path;
        EXPECT_EQ(peers::sh("grep -qx 'body 199' " + server.davDir + "/r199.txt"), 0);
    }
    // Over TLS too: one connection (and one handshake) for the series.
    qelhost::setConfigValue(kHttpCaFileConfig, server.caFile);
    peers::sh("mkdir -p " + server.davDir + "/tls && chown www-data:www-data " + server.davDir + "/tls 2>/dev/null");
    putSeries(server, "/dav/tls", 50, "", "", -1, true);
    qelhost::setConfigValue(kHttpCaFileConfig, "");
    Counts n = count(server.accessLog(), "/dav/tls", "/dav/tls/r49.txt");
    EXPECT_EQ(n.connections, 1u);
    EXPECT_EQ(n.okPuts.size(), 50u);
}

TEST_F(HttpReuse, ServerClosingConnectionsMidSeriesIsHandledAndNoBodyGoesTwice) {
    peers::Apache server;
    server.maxKeepAliveRequests = 10;
    server.keepAliveTimeout = 1;
    ASSERT_TRUE(server.start());
    // Every tenth reply closes its connection, and a pause outlasts the idle timeout.
    putSeries(server, "/digest", 60, "alice", "s3cret-A", 35);
    Counts n = count(server.accessLog(), "/digest", "/digest/r59.txt");
    EXPECT_GE(n.connections, 6u);
    EXPECT_LE(n.connections, 9u);
    EXPECT_EQ(n.okPuts.size(), 60u);
    for (const auto& [path, times] : n.okPuts) EXPECT_EQ(times, 1) << path;
    for (int i : {0, 34, 35, 59})
        EXPECT_EQ(readFileOrMissing(server.davDir + "/r" + std::to_string(i) + ".txt"), "body " + std::to_string(i) + "\n");
}

}  // namespace
