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
        const char* option;
        const char* file;
        bool closed;
    };
    const Case cases[] = {{"VIEWER_NAME", "deep.html", true}, {"VIEWER_NAME", "open.html", false},
                          {"TEXT_VIEWER_NAME", "deep.txt", true}, {"TEXT_VIEWER_NAME", "open.txt", false}};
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
        // The viewer is an option of the publish, given before the destination.
        qhtest::Result r = qhtest::run({"publish", "--option", std::string(c.option) + "=FILENAME:" + path, "--to",
                                        "WEBDAV", "--option", "COLLECTION_URL=" + collection, "--text-file",
                                        QEL_SOURCE_DIR "/samples/notes.txt"},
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
