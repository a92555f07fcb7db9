// `qelhost publish` as a person meets it: help, what it refuses before writing anything (and
// why: usage errors, exit 2), where relative paths point, and CSV files whose rows do not fit
// their names row (failures of the run, exit 1).
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "tests/qelhost/run_support.h"
#include "tests/support/shell_run.h"

namespace {

namespace fs = std::filesystem;

// Every test gets a temporary folder of its own with notes.txt to publish, `out` for packages and
// `logs` for the captured output of qelhost. The captures stay out of `out`, so a test can take an
// empty `out` as proof that nothing was written.
class QelhostPublishCli : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the folder's real name over the six X's in place, so the pattern must be
        // a writable string and is the path itself afterwards.
        std::string pattern = fs::temp_directory_path().string() + "/qelhost-pub-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ + "/logs");
        fs::create_directories(dir_ + "/out");
        // The unnamed stream is closed at the end of the statement, so the text is on disk before
        // a child process reads it.
        std::ofstream(dir_ + "/notes.txt") << "hello\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    qhtest::Result publish(std::vector<std::string> args) {
        args.insert(args.begin(), "publish");
        return qhtest::run(args, {}, dir_ + "/logs");
    }
    // qelhost run in `cwd` through the shell, for relative paths.
    shelltest::Outcome inFolder(const std::string& cwd, const std::string& args) {
        // The && keeps qelhost from running in the wrong folder when cd fails. Only the folder is
        // quoted: `args` is split by the shell at its spaces, so callers pass plain words. The cd
        // comes first, so a relative QELHOST_PATH would be looked up from `cwd`.
        return shelltest::run("cd " + shelltest::quoteShell(cwd) + " && " + QELHOST_PATH + " " + args);
    }
    std::string dir_;
};

}  // namespace

TEST_F(QelhostPublishCli, HelpPrintsTheUsageOfEveryTransport) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"help"}, {"-h"}}) {
        qhtest::Result r = qhtest::run(args, {}, dir_ + "/logs");
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
        EXPECT_NE(r.out.find("publish"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("retrieve"), std::string::npos) << r.out;
    }
    qhtest::Result r = qhtest::run({"help", "publish"}, {}, dir_ + "/logs");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Each word may stand anywhere in the output. The ones ending in ", --location" tie a
    // transport's heading to its location form, so a mere mention of the transport elsewhere does
    // not satisfy them.
    for (const char* word : {"ARCHIVE, --location", "ARCHIVE_PATH", "ARCHIVE_NAME", "WEBDAV, --location", "COLLECTION_URL",
                             "PARENT_URL", "IF_EXISTS", "QUEUE, --location", "CORRELATIONID", "NAME_FROM_FILE=PATH"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word << " missing from:\n" << r.out;
    EXPECT_EQ(qhtest::run({"no-such-command"}, {}, dir_ + "/logs").exitCode, 2);
}

TEST_F(QelhostPublishCli, WhatItsRetrieveWouldRefuseIsRefusedWithItsReason) {
    // The byte 0xFF occurs in no UTF-8 text. The file is really created, so that the refusal is
    // about its name and not about a missing file.
    std::string notUtf8 = dir_ + "/bad\xff.txt";
    std::ofstream(notUtf8) << "x\n";
    // The messages count bytes from 1: in "\xc3(.txt" the lead byte 0xC3 lacks its continuation,
    // hence byte 1, and in "a\xc0\xae.txt" the overlong form starts after the "a", hence byte 2.
    // The pair 0xC2 0x9B is well-formed UTF-8 for U+009B, so that name has to fail as a control
    // character instead.
    struct Case {
        const char* what;
        std::vector<std::string> entry;
        int rc;
        const char* reason;
    } cases[] = {
        {"source name not UTF-8", {"--file", notUtf8}, 2, "not valid UTF-8"},
        {"dest-name with a tab", {"--file", dir_ + "/notes.txt", "--dest-name", "a\tb.txt"}, 2, "control character"},
        {"dest-name with a line feed", {"--file", dir_ + "/notes.txt", "--dest-name", "a\nb.txt"}, 2, "control character"},
        {"dest-name not UTF-8", {"--file", dir_ + "/notes.txt", "--dest-name", "\xc3(.txt"}, 2, "not valid UTF-8 at byte 1"},
        {"dest-name with an overlong '.'", {"--file", dir_ + "/notes.txt", "--dest-name", "a\xc0\xae.txt"}, 2,
         "not valid UTF-8 at byte 2"},
        {"dest-name with a C1 control", {"--file", dir_ + "/notes.txt", "--dest-name", "a\xc2\x9b.txt"}, 2,
         "control character"},
        {"dest-name of the package data", {"--file", dir_ + "/notes.txt", "--dest-name", "packagemetadata"}, 2,
         "package's own data member"},
        {"nested package name with a control character", {"--nested", "in\x01", "--file", dir_ + "/notes.txt",
         "--end-nested"}, 2, "control character"},
        {"version beyond 32 bits", {"--text-file", dir_ + "/notes.txt", "--version", "99999999999"}, 2, "--version"},
        {"version not a number", {"--text-file", dir_ + "/notes.txt", "--version", "3x"}, 2, "--version"},
    };
    for (const auto& c : cases) {
        // The destination is valid and the same in every case, which leaves the entry as the only
        // thing to refuse.
        std::vector<std::string> args = {"--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir_ + "/out", "--option",
                                          "ARCHIVE_NAME=p"};
        args.insert(args.end(), c.entry.begin(), c.entry.end());
        qhtest::Result r = publish(args);
        EXPECT_EQ(r.exitCode, c.rc) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
        // Since a refused run leaves `out` empty, the cases can share one folder and one archive
        // name without disturbing each other.
        EXPECT_TRUE(qhtest::listing(dir_ + "/out").empty()) << c.what;
    }
    // In a folder of the package the name is an ordinary member.
    qhtest::Result ok = publish({"--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir_ + "/out", "--option",
                                 "ARCHIVE_NAME=ok", "--file", dir_ + "/notes.txt", "--folder", "docs", "--dest-name",
                                 "PackageMetaData", "--version", "2147483647"});
    // This run also passes 2147483647, the largest signed 32-bit number, as the version, so it
    // covers the accepted side of the version check as well.
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
}

TEST_F(QelhostPublishCli, TheArchiveNameStaysInsideArchivePath) {
    // The archive folder lies two levels down so that an escaping name would still land inside the
    // test's own folder: from a/b/out, "../x" leads to a/b/x and "../../x" to a/x, and both places
    // are looked at below.
    std::string deep = dir_ + "/a/b/out";
    fs::create_directories(deep);
    // The backslash is an ordinary file name character on POSIX but has to be refused like a
    // slash. "." and ".." contain no separator at all and are refused as well.
    for (const char* name : {"../../x", "../x", "sub/x", "..\\x", "..", "."}) {
        qhtest::Result r = publish({"--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + deep, "--option",
                                    std::string("ARCHIVE_NAME=") + name, "--text-file", dir_ + "/notes.txt"});
        EXPECT_EQ(r.exitCode, 2) << name << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("ARCHIVE_NAME=") + name + ": an archive name is a file name"), std::string::npos)
            << name << ": " << r.err;
    }
    for (const char* p : {"/x.qpk", "/a/x.qpk", "/a/b/x.qpk"}) EXPECT_FALSE(fs::exists(dir_ + p)) << p;
    EXPECT_TRUE(qhtest::listing(deep).empty());
    // The one entry allowed in a/b is the folder `out` itself.
    EXPECT_TRUE(qhtest::listing(dir_ + "/a/b").size() == 1);
}

TEST_F(QelhostPublishCli, MissingFoldersAreNamedAndNeverCreated) {
    std::string library = dir_ + "/no-library";
    // The archive folder exists here, which leaves the library's folder as the only one missing.
    qhtest::Result lib = publish({"--library", "L=" + library, "--to", "ARCHIVE", "--option",
                                  "ARCHIVE_PATH=" + dir_ + "/out", "--dataset", "L.CLASS"});
    EXPECT_EQ(lib.exitCode, 2) << lib.err;
    EXPECT_NE(lib.err.find("--library L=" + library + ": the folder " + library + " does not exist"), std::string::npos)
        << lib.err;
    // A folder made on the way to the error would hide a mistyped path on the next run, so its
    // absence is checked besides the exit code.
    EXPECT_FALSE(fs::exists(library));

    std::string archive = dir_ + "/no-archive-folder";
    qhtest::Result arc = publish({"--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + archive, "--text-file",
                                  dir_ + "/notes.txt"});
    EXPECT_EQ(arc.exitCode, 2) << arc.err;
    EXPECT_NE(arc.err.find("ARCHIVE_PATH folder " + archive + " does not exist"), std::string::npos) << arc.err;
    EXPECT_FALSE(fs::exists(archive));
}

TEST_F(QelhostPublishCli, RelativeLocationsAreTakenFromTheCallersFolder) {
    // A bare archive name and a relative --location: both from the folder qelhost runs in.
    auto pub = inFolder(dir_, "publish --to ARCHIVE --location out/rel.qpk --text-file notes.txt");
    // The retrieve below reads this package, so the test stops here if it was not made.
    ASSERT_EQ(pub.rc, 0) << pub.out;
    EXPECT_TRUE(fs::exists(dir_ + "/out/rel.qpk")) << pub.out;
    // Seen from `out`, rel.qpk is the package just written and ../back is a folder beside `out`,
    // which the test has not created. Resolving either path from another folder would miss the
    // file read next.
    auto back = inFolder(dir_ + "/out", "retrieve --from FROM_ARCHIVE --location rel.qpk --into ../back");
    ASSERT_EQ(back.rc, 0) << back.out;
    EXPECT_EQ(shelltest::readFile(dir_ + "/back/notes.txt"), "hello\n");
    // Here the location is an existing folder, so it gives the path only and the name comes from
    // ARCHIVE_NAME, while out/rel.qpk above gave both at once.
    auto folder = inFolder(dir_, "publish --to ARCHIVE --location out --option ARCHIVE_NAME=second --text-file notes.txt");
    ASSERT_EQ(folder.rc, 0) << folder.out;
    EXPECT_TRUE(fs::exists(dir_ + "/out/second.qpk")) << folder.out;
}

TEST_F(QelhostPublishCli, ACsvRowOfAnotherWidthIsRefusedByItsLine) {
    struct Case {
        const char* what;
        const char* text;
        const char* line;
    } cases[] = {
        {"extra field", "a,b\n1,2\n3,4,5\n", "Line 3 of the CSV file has 3 values where the names row has 2"},
        {"missing field", "a,b\n1,2\n\n6\n", "Line 4 of the CSV file has 1 values where the names row has 2"},
        {"extra field after a quoted line end", "a,b\n\"x\ny\",2\n3,4,5\n",
         "Line 4 of the CSV file has 3 values where the names row has 2"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir_ + "/rows.csv") << c.text;
        qhtest::Result r = publish({"--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir_ + "/out", "--option",
                                    "ARCHIVE_NAME=rows", "--csv", dir_ + "/rows.csv"});
        EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.what << ": " << r.err;
        // The faulty row comes after a good one in each case, so this also shows that no package
        // with just the earlier rows is left behind.
        EXPECT_FALSE(fs::exists(dir_ + "/out/rows.qpk")) << c.what;
    }
    // The accepted counterpart: CR LF line ends, a blank line between rows, and "2,3" in quotes,
    // which is one value, so that the row has two like the names row.
    std::ofstream(dir_ + "/rows.csv") << "a,b\r\n1,\"2,3\"\r\n\r\n4,5\r\n";
    qhtest::Result ok = publish({"--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir_ + "/out", "--option",
                                 "ARCHIVE_NAME=rows", "--csv", dir_ + "/rows.csv"});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
}
