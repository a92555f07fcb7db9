// qelhost publish and retrieve against Apache with Digest login, on the server and on a forward
// proxy: a new collection, an update, archive mode, and a retrieve, each with the password
// given outside the arguments.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include "tests/peers/peer_servers.h"
#include "tests/qelhost/run_support.h"

namespace {

namespace fs = std::filesystem;

// One server serves the whole suite. It is null before the suite starts and after a failed start,
// and SetUp checks for that before a test touches it.
std::unique_ptr<peers::Apache> g_apache;

class QelhostDigest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_apache = std::make_unique<peers::Apache>();
        // A server that did not start is dropped here, so each test fails at SetUp's assertion
        // instead of running against nothing.
        if (!g_apache->start()) g_apache.reset();
    }
    static void TearDownTestSuite() { g_apache.reset(); }
    void SetUp() override {
        ASSERT_TRUE(g_apache) << "Apache did not start";
        std::string pattern = fs::temp_directory_path().string() + "/qelhost-digest-XXXXXX";
        // mkdtemp replaces the XXXXXX inside pattern itself, so dir_ may be taken from it only
        // afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ + "/notes.txt") << "hello\n";
        std::ofstream(dir_ + "/pw") << g_apache->users[0].second << "\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Takes the destination arguments alone and builds the full command: {"--to", "WEBDAV"}
    // becomes publish --to WEBDAV --text-file DIR/notes.txt.
    qhtest::Result publish(std::vector<std::string> args) {
        args.insert(args.begin(), "publish");
        args.insert(args.end(), {"--text-file", dir_ + "/notes.txt"});
        return qhtest::run(args, {}, dir_);
    }
    // Only the path of the pw file that SetUp wrote goes on the command line, so the password
    // never shows in the arguments.
    std::vector<std::string> login() const {
        return {"--option", "HTTP_USER=" + g_apache->users[0].first, "--option", "HTTP_PASSWORD_FROM_FILE=" + dir_ + "/pw"};
    }
    std::string dir_;
};

TEST_F(QelhostDigest, PublishNewUpdateArchiveAndRetrieveWithDigestLogin) {
    std::string url = g_apache->url("/digest/dg");
    // The order matters: the first run creates dg, and the second needs it to exist for
    // IF_EXISTS=UPDATE to have something to update.
    std::vector<std::vector<std::string>> runs = {
        {"--to", "WEBDAV", "--location", url},
        {"--to", "WEBDAV", "--location", url, "--option", "IF_EXISTS=UPDATE"},
        {"--to", "WEBDAV", "--location", g_apache->url("/digest/"), "--archive-mode", "--archive-name", "dgarch"},
    };
    for (auto args : runs) {
        auto more = login();
        args.insert(args.end(), more.begin(), more.end());
        qhtest::Result r = publish(args);
        EXPECT_EQ(r.exitCode, 0) << args[3] << "\n" << r.out << r.err;
    }
    EXPECT_TRUE(fs::exists(g_apache->davDir + "/dg/notes.txt"));
    // Run directly, since the publish helper would put its own command and text file around these
    // arguments.
    std::vector<std::string> args{"retrieve", "--from", "FROM_WEBDAV", "--location", url + "/", "--into", dir_ + "/out"};
    auto more = login();
    args.insert(args.end(), more.begin(), more.end());
    qhtest::Result r = qhtest::run(args, {}, dir_);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir_ + "/out/notes.txt")) << r.out;
    // Exit codes would not show a login first tried with another scheme and then repeated with
    // Digest; the server's error log does.
    std::ifstream errors(g_apache->dir + "/error.log");
    std::string log((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("wrong authentication scheme"), std::string::npos) << log;
}

TEST_F(QelhostDigest, PublishThroughAProxyWithDigestProxyLogin) {
    std::ofstream(dir_ + "/proxy") << "http://" << g_apache->proxyUser.first << ":" << g_apache->proxyUser.second
                                   << "@127.0.0.1:" << g_apache->digestProxyPort << "\n";
    // The /dav path needs a login at the proxy only, while /digest asks for one at the proxy and
    // another at the server.
    for (const char* path : {"/dav/viaproxy", "/digest/viaproxy2"}) {
        std::vector<std::string> args{"--to", "WEBDAV", "--location", g_apache->url(path), "--option",
                                      "HTTP_PROXY_URL_FROM_FILE=" + dir_ + "/proxy"};
        auto more = login();
        args.insert(args.end(), more.begin(), more.end());
        qhtest::Result r = publish(args);
        EXPECT_EQ(r.exitCode, 0) << path << "\n" << r.out << r.err;
        EXPECT_TRUE(fs::exists(g_apache->davDir + std::string(path).substr(std::string(path).rfind('/')) + "/notes.txt"));
    }
}

}  // namespace
