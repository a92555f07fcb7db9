// qelhost under valgrind, as a user tries it: the call routines retrieving a package from each
// place (an archive file, Apache mod_dav, the SharePoint peer, the embedded queue store), a
// WebDAV publish whose PUT names a content type longer than a short string holds, and one whose
// server refuses the connection. Strings pass between the host layer, its extension objects and
// the shared C++ runtime both ways in these runs; valgrind must find nothing: no free through
// another allocator's function, no invalid access, no uninitialised value.
// Skipped in the sanitizer build (the two do not run together) and where valgrind is missing.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include "tests/qelhost/servers/server_fixture.h"

namespace {

namespace fs = std::filesystem;
using qhtest::g_sharePoint;
const char kValgrind[] = "/usr/bin/valgrind";

class QelhostUnderValgrind : public qhtest::ServerTest {
protected:
    void SetUp() override {
#if defined(QEL_SANITIZED)
        GTEST_SKIP() << "valgrind does not run a sanitizer build";
#endif
        if (!fs::exists(kValgrind)) GTEST_SKIP() << "valgrind is not installed";
        qhtest::ServerTest::SetUp();
        ASSERT_TRUE(apache()) << "Apache did not start";
        ASSERT_TRUE(sharePoint()) << "the SharePoint peer did not start";
        std::ofstream(dir_ + "/data.bin", std::ios::binary) << std::string(3000, '\x7f');
    }
    std::vector<std::string> env() const { return {"QEL_QUEUE_STORE=" + dir_ + "/store"}; }
    static std::vector<std::string> valgrind() {
        return {kValgrind, "-q", "--error-exitcode=97", "--errors-for-leak-kinds=none"};
    }
};

TEST_F(QelhostUnderValgrind, CallRoutinesAndPublishesFindNoMemoryError) {
    const std::string site = g_sharePoint->siteUrl();
    const std::vector<std::string> siteOptions{"--option", "LIST_NAME=Documents", "--option",
                                               "COLLECTION_FOLDER=" + folder("vg"), "--option",
                                               "HTTP_USER=" + g_sharePoint->user, "--option",
                                               "HTTP_PASSWORD=" + g_sharePoint->password};
    const std::string notes = dir_ + "/notes.txt";
    // The packages to read back, published without valgrind.
    ASSERT_EQ(qelhost({"publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir_, "--option", "ARCHIVE_NAME=vg",
                       "--text-file", notes}).exitCode, 0);
    ASSERT_EQ(qelhost({"publish", "--to", "WEBDAV", "--location", url("vg"), "--text-file", notes}).exitCode, 0);
    std::vector<std::string> sitePublish{"publish", "--to", "SHAREPOINT", "--option", "SITE_URL=" + site,
                                         "--option", "INITIALIZE_SITE"};
    sitePublish.insert(sitePublish.end(), siteOptions.begin(), siteOptions.end());
    sitePublish.insert(sitePublish.end(), {"--text-file", notes});
    ASSERT_EQ(qelhost(sitePublish).exitCode, 0);
    ASSERT_EQ(qelhost({"queue", "define", "QM1/VG"}).exitCode, 0);
    ASSERT_EQ(qelhost({"publish", "--to", "QUEUE", "--location", "mqseries://QM1/VG", "--text-file", notes}).exitCode, 0);

    std::vector<std::string> siteRetrieve{"retrieve", "--from", "FROM_SHAREPOINT", "--location", site};
    siteRetrieve.insert(siteRetrieve.end(), siteOptions.begin(), siteOptions.end());
    siteRetrieve.insert(siteRetrieve.end(), {"--into", dir_ + "/out-site"});
    const int closedPort = peers::freePort();
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int exitCode;
    };
    const std::vector<Case> cases{
        {"retrieve from an archive", {"retrieve", "--from", "FROM_ARCHIVE", "--location", dir_ + "/vg.qpk", "--into",
                                      dir_ + "/out-archive"}, 0},
        {"retrieve from WebDAV", {"retrieve", "--from", "FROM_WEBDAV", "--location", url("vg"), "--into",
                                  dir_ + "/out-dav"}, 0},
        {"retrieve from SharePoint", siteRetrieve, 0},
        {"retrieve from a queue", {"retrieve", "--from", "FROM_QUEUE", "--location", "mqseries://QM1/VG", "--into",
                                   dir_ + "/out-queue"}, 0},
        {"publish a binary file to WebDAV", {"publish", "--to", "WEBDAV", "--location", url("vg-bin"), "--file",
                                             dir_ + "/data.bin"}, 0},
        {"publish to a refused connection", {"publish", "--to", "WEBDAV", "--location",
                                             "http://127.0.0.1:" + std::to_string(closedPort) + "/dav/none",
                                             "--text-file", notes}, 1},
    };
    std::vector<qhtest::Run> runs;
    for (const Case& c : cases) runs.push_back(qhtest::start(c.args, env(), dir_, valgrind()));
    for (size_t i = 0; i < cases.size(); ++i) {
        qhtest::Result r = qhtest::wait(runs[i]);
        EXPECT_EQ(r.exitCode, cases[i].exitCode) << cases[i].what << "\n" << r.err;
        EXPECT_EQ(r.err.find("=="), std::string::npos) << cases[i].what << ": valgrind reported\n" << r.err;
    }
    EXPECT_EQ(qhtest::readFile(dir_ + "/out-queue/notes.txt"), "hello\n");
    EXPECT_EQ(qhtest::readFile(dir_ + "/out-site/notes.txt"), "hello\n");
}

}  // namespace
