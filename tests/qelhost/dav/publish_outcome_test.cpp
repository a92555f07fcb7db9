// What `qelhost publish` says of each WebDAV destination, against Apache mod_dav: where the
// package went (the generated collection under a PARENT_URL, the archive resource in archive
// mode), a non-zero exit naming the destination that did not get it, and Digest logins on the
// server and on a forward proxy with the password given outside the arguments.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include "tests/peers/peer_servers.h"
#include "tests/qelhost/run_support.h"

namespace {

namespace fs = std::filesystem;

// The server outlives the single tests, and TearDown clears only the local folder, so what one
// test publishes stays there for the next. That is why each test uses collection names of its own;
// a reused name would meet an existing package.
std::unique_ptr<peers::Apache> g_apache;

class QelhostDavOutcome : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_apache = std::make_unique<peers::Apache>();
        // Leaving the pointer null carries the failed start over to SetUp, whose fatal assertion
        // keeps the test bodies from using the server.
        if (!g_apache->start()) g_apache.reset();
    }
    static void TearDownTestSuite() { g_apache.reset(); }
    void SetUp() override {
        ASSERT_TRUE(g_apache) << "Apache did not start";
        std::string pattern = fs::temp_directory_path().string() + "/qelhost-dav-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ + "/notes.txt") << "hello\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The argument list is taken by value, so the caller's copy keeps its positions when the
    // command is put in front. The text file goes last, after every destination and option.
    qhtest::Result publish(std::vector<std::string> args) {
        args.insert(args.begin(), "publish");
        args.insert(args.end(), {"--text-file", dir_ + "/notes.txt"});
        return qhtest::run(args, {}, dir_);
    }
    // Gives the address of a resource under /dav/, which takes publishes without a login. onServer
    // gives the file behind the same path, so url("kept") and onServer("kept") are two views of
    // one collection.
    std::string url(const std::string& path) { return g_apache->url("/dav/" + path); }
    // Apache's first user, the password read from a file: never in the arguments.
    std::vector<std::string> login() {
        // Written at each call, so a test that needs no login has no password file. The stream is
        // a temporary, closed at the end of this statement and so complete before qelhost reads
        // it.
        std::ofstream(dir_ + "/pw") << g_apache->users[0].second << "\n";
        return {"--option", "HTTP_USER=" + g_apache->users[0].first, "--option", "HTTP_PASSWORD_FROM_FILE=" + dir_ + "/pw"};
    }
    std::string onServer(const std::string& path) { return g_apache->davDir + "/" + path; }
    std::string dir_;
};

}  // namespace

// Publishes kept once, then again with NOREPLACE, first beside a new destination and then alone.
// The refusal has to show in the exit code in both cases, whether or not another destination
// succeeded.
TEST_F(QelhostDavOutcome, NoReplaceOnAnExistingCollectionExitsNonZeroNamingIt) {
    qhtest::Result first = publish({"--to", "WEBDAV", "--location", url("kept")});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find("collection URL: " + url("kept") + "/"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("archive:"), std::string::npos) << first.out;
    // Taken between the first publish and the refused one, so that an equal time later shows the
    // file was not rewritten.
    fs::file_time_type stamp = fs::last_write_time(onServer("kept/notes.txt"));

    // One destination new, one refused: both are named, and the exit code tells.
    qhtest::Result again = publish({"--option", "IF_EXISTS=NOREPLACE", "--to", "WEBDAV", "--location", url("fresh"),
                                    "--to", "WEBDAV", "--location", url("kept")});
    EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
    EXPECT_NE(again.out.find("collection URL: " + url("fresh") + "/"), std::string::npos) << again.out;
    EXPECT_NE(again.err.find("WEBDAV " + url("kept") + ": not published: WARNING: The package exists already and "
                             "IF_EXISTS=NOREPLACE was given."),
              std::string::npos)
        << again.err;
    // Standard output lists what was published, so the refused destination may appear on standard
    // error only.
    EXPECT_EQ(again.out.find(url("kept")), std::string::npos) << again.out;
    EXPECT_EQ(fs::last_write_time(onServer("kept/notes.txt")), stamp);

    // Here the option follows its destination instead of standing before the first --to, and it
    // must refuse just the same.
    qhtest::Result alone = publish({"--to", "WEBDAV", "--location", url("kept"), "--option", "IF_EXISTS=NOREPLACE"});
    EXPECT_EQ(alone.exitCode, 1) << alone.out << alone.err;
    EXPECT_NE(alone.err.find(url("kept")), std::string::npos) << alone.err;
}

TEST_F(QelhostDavOutcome, AParentUrlPublishPrintsTheGeneratedCollection) {
    fs::create_directories(onServer("parent"));
    // The test process made this folder, so it is opened to all for the server to create entries
    // in it, whichever user the server runs as.
    fs::permissions(onServer("parent"), fs::perms::all);
    // With PARENT_URL and no --location, the collection's name is chosen during the run, so the
    // test can learn it only from the output.
    qhtest::Result r = publish({"--to", "WEBDAV", "--option", "PARENT_URL=" + url("parent")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string prefix = "collection URL: " + url("parent") + "/";
    size_t at = r.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Keeps what follows the parent's URL up to the next slash: from "PARENT/abc/" the name is
    // abc.
    std::string name = r.out.substr(at + prefix.size());
    name = name.substr(0, name.find('/'));
    // An empty name would make the check below look for notes.txt in the parent itself rather than
    // in a generated collection.
    ASSERT_FALSE(name.empty()) << r.out;
    EXPECT_TRUE(fs::exists(onServer("parent/" + name + "/notes.txt"))) << r.out;
}

TEST_F(QelhostDavOutcome, ArchiveModePrintsTheResourceNotTheWorkFile) {
    fs::create_directories(onServer("arch"));
    fs::permissions(onServer("arch"), fs::perms::all);
    qhtest::Result r = publish({"--archive-mode", "--archive-name", "pkg", "--to", "WEBDAV", "--option",
                                "PARENT_URL=" + url("arch")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The local work file behind the archive must not leak into the output, neither by its name
    // nor as a "path:" line.
    EXPECT_EQ(r.out.find("qelwork"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("path:"), std::string::npos) << r.out;
    // This matches the start of the resource name, so it holds for pkg as well as pkg.qpk; the
    // check on the server's folder accepts the same two.
    EXPECT_NE(r.out.find("archive URL: " + url("arch/pkg")), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(onServer("arch/pkg.qpk")) || fs::exists(onServer("arch/pkg"))) << r.out;
}

// Digest login, on the server and on a forward proxy: a new collection, an update, archive mode
// and a retrieve.
TEST_F(QelhostDavOutcome, PublishNewUpdateArchiveAndRetrieveWithDigestLogin) {
    std::string url = g_apache->url("/digest/dg");
    std::vector<std::vector<std::string>> runs = {
        {"--to", "WEBDAV", "--location", url},
        {"--to", "WEBDAV", "--location", url, "--option", "IF_EXISTS=UPDATE"},
        {"--to", "WEBDAV", "--location", g_apache->url("/digest/"), "--archive-mode", "--archive-name", "dgarch"},
    };
    // Each list is copied because the login options are appended to it. Index 3 in the failure
    // message is the value of --location.
    for (auto args : runs) {
        auto more = login();
        args.insert(args.end(), more.begin(), more.end());
        qhtest::Result r = publish(args);
        EXPECT_EQ(r.exitCode, 0) << args[3] << "\n" << r.out << r.err;
    }
    // The /digest/ and /dav/ addresses lead to the same folder on disk, so dg is found directly
    // under davDir.
    EXPECT_TRUE(fs::exists(g_apache->davDir + "/dg/notes.txt"));
    std::vector<std::string> args{"retrieve", "--from", "FROM_WEBDAV", "--location", url + "/", "--into", dir_ + "/out"};
    auto more = login();
    args.insert(args.end(), more.begin(), more.end());
    qhtest::Result r = qhtest::run(args, {}, dir_);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir_ + "/out/notes.txt")) << r.out;
    std::ifstream errors(g_apache->dir + "/error.log");
    std::string log((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    // A client that answers a Digest challenge with another scheme leaves this message in the log,
    // even if a later try succeeds. The log covers the server's whole life, so earlier tests of
    // the suite count too.
    EXPECT_EQ(log.find("wrong authentication scheme"), std::string::npos) << log;
}

TEST_F(QelhostDavOutcome, PublishThroughAProxyWithDigestProxyLogin) {
    // The proxy's user and password are part of its URL, so the whole URL is passed through a file
    // and stays out of the arguments.
    std::ofstream(dir_ + "/proxy") << "http://" << g_apache->proxyUser.first << ":" << g_apache->proxyUser.second
                                   << "@127.0.0.1:" << g_apache->digestProxyPort << "\n";
    for (const char* path : {"/dav/viaproxy", "/digest/viaproxy2"}) {
        std::vector<std::string> args{"--to", "WEBDAV", "--location", g_apache->url(path), "--option",
                                      "HTTP_PROXY_URL_FROM_FILE=" + dir_ + "/proxy"};
        auto more = login();
        args.insert(args.end(), more.begin(), more.end());
        qhtest::Result r = publish(args);
        EXPECT_EQ(r.exitCode, 0) << path << "\n" << r.out << r.err;
        // Only the last path segment names the folder on disk: /digest/viaproxy2 is checked at
        // davDir/viaproxy2/notes.txt. The two names differ, so the second check cannot pass on the
        // first run's file.
        EXPECT_TRUE(fs::exists(g_apache->davDir + std::string(path).substr(std::string(path).rfind('/')) + "/notes.txt"));
    }
}
