// An archive uploaded over one that is stored already, when the upload breaks: the stored
// archive keeps its bytes and the message names the remote file. FTP against pyftpdlib (one
// that aborts an upload with 426 part-way, one that will not rename over a file), HTTP against
// Apache and lighttpd through a proxy that drops the connection in the middle of the body; and
// over HTTP an upload stored whole whose answer is lost, which is read back and is a success.
#include "tests/peers/ftp_peer.h"
#include "tests/peers/cutting_proxy.h"
#include "tests/peers/lighttpd_server.h"
#include "tests/support/shell_run.h"
#include "tests/zipput/publish_test_support.h"
#include "common/contract/publish_records.h"

namespace fs = std::filesystem;
using qelhost::publish::EntrySpec;
using qelhost::publish::PackageSpec;
using qelhost::publish::PublishOutcome;
using namespace zptest;

namespace {

using peers::FtpPeer;

class RemoteUploadFault : public PublishTest {
protected:
    // A package of one file of `bytes` bytes that do not compress.
    PackageSpec package(const std::string& tag, size_t bytes) {
        std::string body(bytes, ' ');
        uint32_t x = static_cast<uint32_t>(tag.size() * 7919 + bytes);
        for (char& c : body) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        writeFile(dir_ / tag / "data.bin", body);
        PackageSpec pkg;
        EntrySpec e;
        e.kind = ENTRY_BINARY_FILE;
        e.path = (dir_ / tag / "data.bin").string();
        pkg.entries.push_back(e);
        return pkg;
    }
    StatusCode upload(const PackageSpec& pkg, const std::string& location, PublishOutcome* outcome,
                      std::vector<std::pair<std::string, std::string>> extra = {}) {
        auto spec = archiveSpec("stored");
        spec.options = {{"ARCHIVE_PATH", location}, {"ARCHIVE_NAME", "stored"}};
        for (auto& o : extra) spec.options.push_back(o);
        spec.mode = PUBLISH_ARCHIVE;
        return publish(pkg, spec, outcome);
    }
    // A member of an archive as Python's zipfile reads it.
    static std::string memberOf(const std::string& archive, const std::string& member) {
        return shelltest::run("/usr/bin/python3 -c 'import sys,zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1])"
                              ".read(sys.argv[2]))' " + shelltest::quoteShell(archive) + " " + member).out;
    }
    static std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& f : fs::directory_iterator(folder)) out.push_back(f.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(RemoteUploadFault, AnFtpUploadThatBreaksLeavesTheStoredArchive) {
    fs::path root = dir_ / "ftproot";
    fs::create_directories(root / "pub");
    std::string stored = (root / "pub" / "stored.qpk").string();
    FtpPeer plain(root.string(), {});
    ASSERT_GT(plain.port, 0);
    auto login = std::vector<std::pair<std::string, std::string>>{{"FTP_USER", plain.user}, {"FTP_PASSWORD", plain.password}};
    PublishOutcome outcome;
    ASSERT_EQ(upload(package("old", 20000), plain.url("/pub"), &outcome, login), 0u) << outcome.message;
    const std::string before = readFile(stored);
    {
        FtpPeer cutting(root.string(), {"--abort-after", "65536"});
        ASSERT_GT(cutting.port, 0);
        EXPECT_NE(upload(package("new", 300000), cutting.url("/pub"), &outcome, login), 0u);
        EXPECT_NE(outcome.message.find(cutting.url("/pub/stored.qpk")), std::string::npos) << outcome.message;
        EXPECT_NE(readFile(cutting.dir + "/commands").find("STOR .stored.qpk.part"), std::string::npos);
    }
    EXPECT_TRUE(readFile(stored) == before);
    EXPECT_EQ(names(root / "pub"), std::vector<std::string>{"stored.qpk"});   // the part went

    // Uploaded whole, the new archive takes the name: renamed over it, or, where the server will
    // not rename over a file, after the old one is deleted.
    for (std::vector<std::string> faults : {std::vector<std::string>{}, std::vector<std::string>{"--no-rename-over"}}) {
        FtpPeer peer(root.string(), faults);
        ASSERT_GT(peer.port, 0);
        const size_t size = faults.empty() ? 30000 : 40000;
        ASSERT_EQ(upload(package(faults.empty() ? "a" : "b", size), peer.url("/pub"), &outcome, login), 0u)
            << outcome.message;
        EXPECT_EQ(memberOf(stored, "data.bin"), readFile(dir_ / (faults.empty() ? "a" : "b") / "data.bin"));
        EXPECT_EQ(names(root / "pub"), std::vector<std::string>{"stored.qpk"});
    }
    // A server that will neither rename over the file nor delete it: the archive stays, and the
    // failure names the command it refused.
    {
        const std::string kept = readFile(stored);
        FtpPeer stubborn(root.string(), {"--no-rename-over", "--refuse-dele"});
        ASSERT_GT(stubborn.port, 0);
        EXPECT_NE(upload(package("c", 1000), stubborn.url("/pub"), &outcome, login), 0u);
        EXPECT_NE(outcome.message.find("the server refused DELE of stored.qpk"), std::string::npos) << outcome.message;
        EXPECT_TRUE(readFile(stored) == kept);
        for (const std::string& n : names(root / "pub"))
            if (n != "stored.qpk") fs::remove(root / "pub" / n);   // the new file the server kept
    }
}

TEST_F(RemoteUploadFault, AnHttpUploadThatBreaksLeavesTheStoredArchive) {
    peers::Apache apache;
    peers::Lighttpd lighttpd;
    ASSERT_TRUE(apache.start());
    ASSERT_TRUE(lighttpd.start());
    struct Server {
        const char* label;
        int port;
        std::string davDir;
    } servers[] = {{"apache", apache.httpPort, apache.davDir}, {"lighttpd", lighttpd.port, lighttpd.davDir}};
    for (const Server& s : servers) {
        SCOPED_TRACE(s.label);
        std::string location = "http://127.0.0.1:" + std::to_string(s.port) + "/dav";
        PublishOutcome outcome;
        ASSERT_EQ(upload(package("old", 20000), location, &outcome), 0u) << outcome.message;
        const std::string before = readFile(s.davDir + "/stored.qpk");
        {
            peers::CuttingProxy proxy(s.port, 100000);
            EXPECT_NE(upload(package("new", 400000), proxy.url("/dav"), &outcome), 0u);
            EXPECT_TRUE(proxy.cut());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the server notices the cut
        EXPECT_TRUE(readFile(s.davDir + "/stored.qpk") == before);
        EXPECT_EQ(names(s.davDir), std::vector<std::string>{"stored.qpk"});
        // The server stores the whole archive and its answer is lost (the connection dropped, or
        // a 500 in its place): the archive is read back, and holding the bytes sent it is written.
        for (peers::Step lost : {peers::Step::loseAnswer, peers::Step::answer500}) {
            SCOPED_TRACE(lost == peers::Step::loseAnswer ? "the PUT's answer lost" : "the PUT answered 500");
            const std::string tag = lost == peers::Step::loseAnswer ? "lost" : "refused";
            bool put = false;
            peers::FaultProxy proxy(s.port, {}, [&](int, const std::string& method, const std::string&, const std::string&) {
                if (method != "PUT" || put) return peers::Step::pass;
                put = true;
                return lost;
            });
            EXPECT_EQ(upload(package(tag, 50000), proxy.url("/dav"), &outcome), 0u) << outcome.message;
            EXPECT_TRUE(put);
            EXPECT_EQ(memberOf(s.davDir + "/stored.qpk", "data.bin"), readFile(dir_ / tag / "data.bin"));
            const std::vector<std::string> sent = proxy.requests();
            EXPECT_NE(std::find(sent.begin(), sent.end(), "GET /dav/stored.qpk"), sent.end()) << "not read back";
            EXPECT_EQ(names(s.davDir), std::vector<std::string>{"stored.qpk"});
        }
    }
}

}  // namespace
