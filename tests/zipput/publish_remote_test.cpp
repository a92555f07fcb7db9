// Archive mode to remote locations: after the upload, the archive path and fileref that the
// request names still hold the archive, and the temporary copy goes with its fileref.
#include "tests/peers/peer_servers.h"
#include "tests/zipput/publish_test_support.h"
#include "common/contract/publish_records.h"

namespace fs = std::filesystem;
using qelhost::publish::EntrySpec;
using qelhost::publish::PackageSpec;
using namespace zptest;

namespace {

class ZipputRemoteTest : public PublishTest {
protected:
    static peers::Apache* apache;
    static peers::FtpServer* ftp;
    static void SetUpTestSuite() {
        peers::startPeer(apache);
        peers::startPeer(ftp);
    }
    static void TearDownTestSuite() {
        peers::stopPeer(apache);
        peers::stopPeer(ftp);
    }
    PackageSpec package() {
        writeFile(dir_ / "a.txt", "alpha\n");
        PackageSpec pkg;
        EntrySpec e;
        e.kind = ENTRY_TEXT_FILE;
        e.path = (dir_ / "a.txt").string();
        pkg.entries.push_back(e);
        return pkg;
    }
};
peers::Apache* ZipputRemoteTest::apache = nullptr;
peers::FtpServer* ZipputRemoteTest::ftp = nullptr;

TEST_F(ZipputRemoteTest, ArchiveModeKeepsTheArchiveTheRequestNames) {
    ASSERT_NE(apache, nullptr);
    ASSERT_NE(ftp, nullptr);
    fs::create_directories(ftp->root + "/pub");
    struct Case {
        const char* label;
        std::string location;
        std::vector<std::pair<std::string, std::string>> options;
        std::string stored;   // where the server keeps the upload
    };
    std::vector<Case> cases = {
        {"http", apache->url("/dav"), {}, apache->davDir + "/viahttp.qpk"},
        {"ftp", ftp->url("/pub"), {{"FTP_USER", ftp->user}, {"FTP_PASSWORD", ftp->password}}, ftp->root + "/pub/viaftp.qpk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = std::string("via") + c.label;
        for (bool keep : {true, false}) {
            auto spec = archiveSpec(name);
            spec.options = {{"ARCHIVE_PATH", c.location}, {"ARCHIVE_NAME", name}};
            for (const auto& o : c.options) spec.options.push_back(o);
            spec.mode = PUBLISH_ARCHIVE;
            spec.keepArchiveFilerefs = keep;
            qelhost::publish::PublishOutcome outcome;
            ASSERT_EQ(publish(package(), spec, &outcome), 0u) << outcome.message;
            EXPECT_EQ(outcome.locationUrl, c.location + "/" + name + ".qpk");
            ASSERT_FALSE(outcome.archivePath.empty());
            if (keep) {
                // Still assigned: the named file is the archive that went up.
                ASSERT_TRUE(fs::exists(outcome.archivePath));
                EXPECT_EQ(readFile(outcome.archivePath), readFile(c.stored));
                EXPECT_EQ(checkArchive(outcome.archivePath, "{\"names\": [\"a.txt\", \"PackageMetaData\"]}"), "OK");
            } else {
                // Released with the request: the temporary copy went with its fileref.
                EXPECT_FALSE(fs::exists(outcome.archivePath));
                EXPECT_FALSE(fs::exists(outcome.referencePath));
            }
        }
    }
}

}  // namespace
