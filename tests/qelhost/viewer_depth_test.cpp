// A viewer template nested deeper than the engine allows fails the publish with a message that
// names the template and the line, for HTML and text viewers, closed or not: the program does
// not crash, leaves no work folder and nothing at the destination.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include "tests/peers/peer_servers.h"
#include "tests/qelhost/run_support.h"

namespace fs = std::filesystem;

namespace {

TEST(QelhostViewerDepth, DeepTemplatesFailThePublishCleanly) {
    peers::Apache apache;
    ASSERT_TRUE(apache.start()) << "Apache did not start";
    const std::string dir = peers::tempDir("qelhost-viewer-depth");
    fs::create_directories(dir + "/tmp");
    fs::create_directories(dir + "/logs");
    struct Case {
        const char* flag;
        const char* file;
        bool closed;
    };
    const Case cases[] = {{"--viewer", "deep.html", true}, {"--viewer", "open.html", false},
                          {"--text-viewer", "deep.txt", true}, {"--text-viewer", "open.txt", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string text = "<html>\n<QELINSERT>\n";
        for (int i = 0; i < 30000; ++i) text += "<QELREPEAT>";
        if (c.closed)
            for (int i = 0; i < 30000; ++i) text += "</QELREPEAT>";
        text += "\n</QELINSERT>\n";
        const std::string path = dir + "/" + c.file;
        std::ofstream(path) << text;
        const std::string collection = apache.url("/dav/" + std::string(c.file));
        qhtest::Result r = qhtest::run({"publish", "--to", "WEBDAV", "--option", "COLLECTION_URL=" + collection,
                                        "--text-file", QEL_SOURCE_DIR "/samples/notes.txt", c.flag, path},
                                       {"TMPDIR=" + dir + "/tmp"}, dir + "/logs");
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("The viewer template " + path + " nests QELTABLE and QELREPEAT blocks more than 100 "
                             "levels deep at line 3."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(qhtest::listing(dir + "/tmp"), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(apache.davDir + "/" + c.file));
    }
    fs::remove_all(dir);
}

}  // namespace
