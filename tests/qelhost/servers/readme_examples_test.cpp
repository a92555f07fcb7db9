// README.md's examples, as written: every indented block made only of commands (`mkdir`,
// `export`, `./build/host/qelhost`) runs with bash -e, in order, in one fresh folder holding
// `build/` (this build) and `samples/`, as a person following the README from the checkout's top
// would. The `export` lines that name a server take the test servers' addresses instead.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "tests/qelhost/servers/server_fixture.h"
#include "tests/support/shell_run.h"

namespace {

namespace fs = std::filesystem;

// The indented blocks of a Markdown text, each a list of its lines without the indent, a line
// continued with '\' joined to the next.
std::vector<std::vector<std::string>> codeBlocks(const std::string& markdown) {
    std::vector<std::vector<std::string>> blocks;
    std::istringstream in(markdown);
    bool inBlock = false, afterBlank = true, continued = false;
    for (std::string line; std::getline(in, line);) {
        const bool code = line.rfind("    ", 0) == 0 && (inBlock || afterBlank);
        if (code) {
            std::string text = line.substr(4);
            if (!inBlock) blocks.emplace_back();
            inBlock = true;
            if (continued) blocks.back().back() += " " + text.substr(text.find_first_not_of(' '));
            else blocks.back().push_back(text);
            continued = !text.empty() && text.back() == '\\';
            if (continued) blocks.back().back().pop_back();
        } else if (!line.empty()) {
            inBlock = false;
        }
        afterBlank = line.empty();
    }
    return blocks;
}

bool isCommand(const std::string& line) {
    for (const char* start : {"mkdir ", "export ", "./build/host/qelhost "})
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

class ReadmeExamples : public qhtest::ServerTest {};

}  // namespace

TEST_F(ReadmeExamples, RunAsWritten) {
    ASSERT_TRUE(apache()) << "Apache did not start";
    ASSERT_TRUE(sharePoint()) << "the SharePoint peer did not start";
    std::ifstream readme(QEL_SOURCE_DIR "/README.md");
    std::stringstream text;
    text << readme.rdbuf();
    const std::string work = dir_ + "/checkout";
    fs::create_directories(work);
    fs::create_directory_symlink(fs::path(QELHOST_PATH).parent_path().parent_path(), work + "/build");
    fs::create_directory_symlink(QEL_SOURCE_DIR "/samples", work + "/samples");
    makeOnServer("readme");
    // The servers' addresses, in place of the README's own export lines for them.
    const std::string servers = "export DAV=" + shelltest::quoteShell(url("readme")) +
                                " SITE=" + shelltest::quoteShell(qhtest::g_sharePoint->siteUrl()) +
                                " SP_USER=" + shelltest::quoteShell(qhtest::g_sharePoint->user) +
                                " SP_PASSWORD=" + shelltest::quoteShell(qhtest::g_sharePoint->password) +
                                " QEL_QUEUE_STORE=" + shelltest::quoteShell(dir_ + "/store") + "\n";
    int run = 0;
    for (const auto& block : codeBlocks(text.str())) {
        bool commands = !block.empty();
        for (const auto& line : block) commands = commands && (line.empty() || isCommand(line));
        if (!commands) continue;
        std::string script = "set -e\n" + servers;
        for (const auto& line : block) {
            const bool serverAddress = line.rfind("export DAV=", 0) == 0 || line.rfind("export SITE=", 0) == 0;
            if (!serverAddress) script += line + "\n";
        }
        std::ofstream(dir_ + "/example.sh") << script;
        shelltest::Outcome r = shelltest::run("cd " + shelltest::quoteShell(work) + " && bash " + dir_ + "/example.sh");
        EXPECT_EQ(r.rc, 0) << script << "\n" << r.out;
        // The shipped samples are valid as they are: no template without its insert block.
        EXPECT_EQ(r.out.find("holds no QELINSERT block"), std::string::npos) << script << "\n" << r.out;
        // A member left out is named: the WebDAV package's rendered viewer has no entry type.
        if (script.find("--from FROM_WEBDAV") != std::string::npos)
            EXPECT_NE(r.out.find("A member without a type was skipped: index.html (1 in all)."), std::string::npos) << r.out;
        ++run;
    }
    // Trying it by hand, several destinations, WebDAV, queues, SharePoint.
    EXPECT_GE(run, 5) << "the README's examples were not found";
    EXPECT_TRUE(fs::exists(work + "/back/notes.txt"));
    EXPECT_TRUE(fs::exists(work + "/fromdav/notes.txt"));
    EXPECT_TRUE(fs::exists(work + "/fromq/notes.txt"));
    EXPECT_TRUE(fs::exists(work + "/fromsp/notes.txt"));
}
