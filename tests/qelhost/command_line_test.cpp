// The command lines of publish and retrieve: a mistake is named, the usage follows, the exit
// code is 2 and nothing is written.
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "tests/qelhost/run_support.h"

namespace {

namespace fs = std::filesystem;

class QelhostCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path().string() + "/qelhost-cmd-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ + "/logs");
        fs::create_directories(dir_ + "/out");
        std::ofstream(dir_ + "/notes.txt") << "hello\n";
        std::ofstream(dir_ + "/page.html") << "<p>hi</p>\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    void expectRefused(const char* command, const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), command);
            qhtest::Result r = qhtest::run(args, {}, dir_ + "/logs");
            std::string shown = args.size() > 1 ? args[1] : "";
            EXPECT_EQ(r.exitCode, 2) << shown << ": " << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << "expected \"" << c.says << "\" in:\n" << r.err;
            EXPECT_NE(r.err.find(std::string("usage: qelhost ") + command), std::string::npos) << r.err;
            EXPECT_TRUE(qhtest::listing(dir_ + "/out").empty()) << c.says;
        }
    }
    std::string dir_;
};

}  // namespace

TEST_F(QelhostCommandLine, PublishMistakesAreNamedWithTheUsage) {
    const std::string notes = dir_ + "/notes.txt";
    const std::string page = dir_ + "/page.html";
    const std::vector<std::string> to = {"--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir_ + "/out"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = to;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    expectRefused("publish", {
        {{"--text-file", notes, "--to"}, "--to needs a value"},
        {with({"--text-file", notes, "--frobnicate"}), "unknown argument --frobnicate"},
        {{"--location", dir_ + "/out", "--to", "ARCHIVE"}, "--location belongs to a destination"},
        {{"--to", "CARRIER-PIGEON", "--text-file", notes}, "unknown transport CARRIER-PIGEON"},
        {with({"--option", "=x", "--text-file", notes}), "--option takes NAME=VALUE"},
        {with({"--library", "L", "--text-file", notes}), "--library takes LIBREF=DIR"},
        {with({"--dataset", "CLASS"}), "--dataset takes LIBREF.MEMBER"},
        {with({"--mddb", "L."}), "--mddb takes LIBREF.MEMBER"},
        {with({"--mime", "text/plain", "--text-file", notes}), "--mime needs an entry before it"},
        {with({"--html-body", page}), "an --html-... piece needs an --html entry before it"},
        {with({"--html", page, "--folder", "a/b"}), "--folder of an --html entry must be one folder name: a/b"},
        {with({"--end-nested"}), "--end-nested without --nested"},
        {with({"--nested", "--text-file", notes}), "--nested without --end-nested"},
        {{"--text-file", notes}, "--to WORD is required"},
    });
}

TEST_F(QelhostCommandLine, RetrieveMistakesAreNamedWithTheUsage) {
    const std::string into = dir_ + "/out/back";
    expectRefused("retrieve", {
        {{"--location", dir_ + "/x.qpk", "--into", into, "--from"}, "bad argument --from"},
        {{"--from", "FROM_ARCHIVE", "--option", "NOEQUALS", "--into", into}, "bad argument --option"},
        {{"--from", "FROM_ARCHIVE", "--option", "=x", "--into", into}, "bad argument --option"},
        {{"--from", "FROM_ARCHIVE", "--frobnicate"}, "bad argument --frobnicate"},
        {{"--from", "FROM_ARCHIVE", "--into", into}, "--from, --location and --into are required"},
    });
    qhtest::Result help = qhtest::run({"retrieve", "--from", "FROM_ARCHIVE", "-h"}, {}, dir_ + "/logs");
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("usage: qelhost retrieve"), std::string::npos) << help.out;
}
