// What the help promises of every run: a mistake of the command line is exit code 2 with the
// help page to see, found before anything is read or sent; any other failure is exit code 1
// with one "failed:" line; neither leaves anything written nor says that anything came back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "tests/qelhost/run_support.h"

namespace {

namespace fs = std::filesystem;

class QelhostExitCodes : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path().string() + "/qelhost-exit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        logs_ = dir_ + "/logs";
        fs::create_directories(logs_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_, logs_;   // the runs' output goes to logs_, which tree() passes over
};

// Every file below the folder, as paths relative to it (but the runs' logs).
std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (std::string name = fs::relative(e.path(), dir).string(); !name.starts_with("logs")) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(QelhostExitCodes, MistakesAreExitTwoAndFailuresOneFailedLine) {
    std::ofstream(dir_ + "/notes.txt") << "notes\n";
    fs::create_directories(dir_ + "/full");
    std::ofstream(dir_ + "/full/kept.txt") << "kept\n";
    fs::create_directories(dir_ + "/out");
    const std::vector<std::string> store = {"QEL_QUEUE_STORE=" + dir_ + "/store"};
    ASSERT_EQ(qhtest::run({"publish", "--to", "ARCHIVE", "--location", dir_ + "/p.qpk", "--text-file", dir_ + "/notes.txt"},
                          store, logs_)
                  .exitCode,
              0);
    const std::string archive = dir_ + "/p.qpk";
    auto retrieve = [&](const std::string& location, const std::string& into) {
        return std::vector<std::string>{"retrieve", "--from", "FROM_ARCHIVE", "--location", location, "--into", into};
    };
    auto publish = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {"publish", "--to", "ARCHIVE", "--location", dir_ + "/out"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string says;
    } cases[] = {
        {retrieve(archive, dir_ + "/full"), 2, "--into " + dir_ + "/full is a folder that holds something"},
        {retrieve(archive, dir_ + "/notes.txt"), 2, "--into " + dir_ + "/notes.txt is a file; name a new folder"},
        {{"retrieve", "--from", "FROM_QUEUE", "--location", "mqseries://QM1/Q/", "--into", dir_ + "/back"}, 2,
         "--location mqseries://QM1/Q/: a queue path ends with the queue's name, not '/'"},
        {{"publish", "--to", "QUEUE", "--location", "mqseries://QM1/Q/", "--text-file", dir_ + "/notes.txt"}, 2,
         "--location mqseries://QM1/Q/: a queue path ends with the queue's name, not '/'"},
        {publish({"--text-file", dir_ + "/notes.txt", "--dest-name", "x:y.txt"}), 2,
         "--dest-name x:y.txt: a package reads a second character ':' as a drive letter"},
        {publish({"--properties", "A='x", "--text-file", dir_ + "/notes.txt"}), 2,
         "--properties A='x: the quote ' that opens a value is not closed"},
        {publish({"--text-file", dir_ + "/notes.txt", "--entry-properties", "K=(a, \"b)"}), 2,
         "--entry-properties K=(a, \"b): the quote \" that opens a value is not closed"},
        {retrieve(dir_ + "/gone.qpk", dir_ + "/back"), 1,
         "qelhost retrieve: failed: FROM_ARCHIVE " + dir_ + "/gone.qpk: no package archive " + dir_ +
             "/gone.qpk exists (status 0x80000831)"},
        // A target no folder can be made at (its parent is a file): named as given, never by the
        // folder the run stages its entries in.
        {retrieve(archive, dir_ + "/notes.txt/back"), 1,
         "qelhost retrieve: failed: FROM_ARCHIVE " + archive + ": cannot write the folder " + dir_ +
             "/notes.txt/back: Not a directory (status 0x80000832)"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> before = tree(dir_);
        qhtest::Result r = qhtest::run(c.args, store, logs_);
        SCOPED_TRACE(c.says);
        EXPECT_EQ(r.exitCode, c.rc) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        const std::string command = c.args[0];
        const bool helpNamed = r.err.find("see qelhost help " + command + "\n") != std::string::npos;
        EXPECT_EQ(helpNamed, c.rc == 2) << r.err;
        const size_t failed = r.err.find("failed:");
        EXPECT_EQ(failed != std::string::npos, c.rc == 1) << r.err;
        if (failed != std::string::npos) EXPECT_EQ(r.err.find("failed:", failed + 1), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("ERROR:"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(".partial-"), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find("retrieved"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(tree(dir_), before) << "something was written";
    }
}

// In archive mode an ARCHIVE destination given no place writes a temporary archive, removed
// when the session ends.
TEST_F(QelhostExitCodes, ArchiveModeWithoutALocationWritesATemporaryArchive) {
    std::ofstream(dir_ + "/notes.txt") << "notes\n";
    qhtest::Result r = qhtest::run({"publish", "--to", "ARCHIVE", "--archive-mode", "--text-file", dir_ + "/notes.txt"},
                                   {"TMPDIR=" + dir_}, logs_);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("written: ARCHIVE a temporary archive"), std::string::npos) << r.out;
    EXPECT_EQ(tree(dir_), std::vector<std::string>{"notes.txt"});
}

// DEBUG given before the first --to reaches every ARCHIVE destination: refused only when none of
// them has an exchange to trace. With an ftp:// one beside a local one it is no mistake: the
// local archive is written and the ftp:// one fails on its own (nothing listens there).
TEST_F(QelhostExitCodes, DebugCommonToALocalAndARemoteArchiveIsNoMistake) {
    std::ofstream(dir_ + "/notes.txt") << "notes\n";
    fs::create_directories(dir_ + "/out");
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), n), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &n), 0);
    close(s);   // a port nothing listens on
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/pkgs/";
    qhtest::Result r = qhtest::run({"publish", "--option", "DEBUG", "--to", "ARCHIVE", "--location", dir_ + "/out/p.qpk",
                                    "--to", "ARCHIVE", "--location", ftp, "--text-file", dir_ + "/notes.txt"},
                                   {"TMPDIR=" + dir_}, logs_);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.out.find("written: ARCHIVE " + dir_ + "/out/p.qpk"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("failed: ARCHIVE " + ftp.substr(0, ftp.size() - 6)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("see qelhost help"), std::string::npos) << r.err;
}
