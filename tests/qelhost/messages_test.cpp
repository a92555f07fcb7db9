// What a person sees of a run on standard error: the notes and warnings of a run that
// succeeds, messages with their insertions, and the path of a file that failed.
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "tests/qelhost/run_support.h"

namespace {

class QelhostMessages : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/qelhost-msg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // An archive written by Python's zipfile: members (name, comment, text), no package data.
    std::string archive(const std::string& name, const std::string& membersPython) {
        std::string path = dir_ + "/" + name;
        std::string script = "import zipfile\nz = zipfile.ZipFile('" + path + "', 'w')\nfor n, c, t in " +
                             membersPython + ":\n    i = zipfile.ZipInfo(n)\n    i.comment = c.encode()\n" +
                             "    z.writestr(i, t)\nz.close()\n";
        std::ofstream(dir_ + "/make.py") << script;
        EXPECT_EQ(std::system(("/usr/bin/python3 " + dir_ + "/make.py").c_str()), 0);
        return path;
    }
    qhtest::Result retrieve(const std::string& location, const std::string& into) {
        return qhtest::run({"retrieve", "--from", "FROM_ARCHIVE", "--location", location, "--into", dir_ + "/" + into},
                           {}, dir_);
    }
    std::string dir_;
};

}  // namespace

TEST_F(QelhostMessages, ASuccessfulRunShowsItsNotesAndWarnings) {
    // No PackageMetaData member: the package still opens, and the run says what was missing.
    std::string path = archive("nometa.qpk", "[('a.txt', '__type__=txtfile', 'hello\\n')]");
    qhtest::Result r = retrieve(path, "out");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("PackageMetaData"), std::string::npos) << r.err;
}

TEST_F(QelhostMessages, MessagesKeepTheirInsertionsAndFailuresNameTheirFile) {
    // A member whose properties do not fit its entry: every report names the member.
    std::string bad = archive("bad.qpk", "[('sales.qad', '__type__=dataset __reftype__=URL', 'x')]");
    qhtest::Result r = retrieve(bad, "out-bad");
    EXPECT_NE(r.err.find("archive member sales.qad"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("member  "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ERROR: ERROR"), std::string::npos) << r.err;

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string path;
    } cases[] = {
        {"missing entry file",
         {"publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir_, "--file", dir_ + "/no-such.bin"},
         dir_ + "/no-such.bin"},
        {"missing archive folder",
         {"publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir_ + "/no-such-folder", "--option",
          "ARCHIVE_NAME=p", "--file", bad},
         dir_ + "/no-such-folder"},
        {"missing archive",
         {"retrieve", "--from", "FROM_ARCHIVE", "--location", dir_ + "/gone.qpk", "--into", dir_ + "/out-gone"},
         dir_ + "/gone.qpk"},
    };
    for (const auto& c : cases) {
        qhtest::Result f = qhtest::run(c.args, {}, dir_);
        EXPECT_EQ(f.exitCode, 1) << c.what << ": " << f.err;
        EXPECT_NE(f.err.find(c.path), std::string::npos) << c.what << ": " << f.err;
    }
}
