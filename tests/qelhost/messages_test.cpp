// What a person sees of a run on standard error: the notes and warnings of a run that
// succeeds, messages with their insertions, and the path of a file that failed.
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "tests/peers/peer_servers.h"
#include "tests/qelhost/run_support.h"

namespace {

// Gives a test its own temporary folder, where its input files, its packages and the retrieved
// output go. archive() builds a package without the program under test, so a test can feed it
// contents that publish might not write, and retrieve() runs the program on such a package and
// hands back its exit code and standard error.
class QelhostMessages : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in place, so the pattern has to be a writable string of
        // our own.
        std::string pattern = std::filesystem::temp_directory_path().string() + "/qelhost-msg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // Set only once the folder exists. If mkdtemp fails, dir_ stays empty, the test body is
        // skipped, and the remove_all in TearDown, which still runs, finds nothing to remove.
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // An archive written by Python's zipfile: members (name, comment, text), no package data.
    std::string archive(const std::string& name, const std::string& membersPython) {
        // The path and membersPython are pasted into the Python source as they are: the path
        // stands between single quotes, so name must hold no quote or backslash, and membersPython
        // must be a Python list of (name, comment, text) tuples. The entry's properties, such as
        // __type__=txtfile, travel in the zip comment of the member.
        std::string path = dir_ + "/" + name;
        std::string script = "import zipfile\nz = zipfile.ZipFile('" + path + "', 'w')\nfor n, c, t in " +
                             membersPython + ":\n    i = zipfile.ZipInfo(n)\n    i.comment = c.encode()\n" +
                             "    z.writestr(i, t)\nz.close()\n";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // make.py before Python reads it.
        std::ofstream(dir_ + "/make.py") << script;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
        // string. After a failure the path is still returned, and the test goes on with an archive
        // that may not exist.
        EXPECT_EQ(std::system(("/usr/bin/python3 " + dir_ + "/make.py").c_str()), 0);
        return path;
    }
    // location is passed on as given, so callers give a full path, while into is a name below
    // dir_.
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
    // Exit code 0 alone would not show that the missing member was reported, so the name is looked
    // for in the standard error of the successful run.
    EXPECT_NE(r.err.find("PackageMetaData"), std::string::npos) << r.err;
}

// A file name a package archive reads otherwise (a '\\' ends a folder, a second character ':' a
// drive letter) is stored under the part after it, and a note says so; other names need none.
TEST_F(QelhostMessages, AFileStoredUnderAnotherNameIsNoted) {
    // The first name has its ':' at index 1 and becomes b.txt, the second is x\y.txt once C++ has
    // read the escape and becomes y.txt, and the third has its ':' at index 2 and keeps its name.
    const char* names[] = {"a:b.txt", "x\\y.txt", "ab:c.txt"};
    std::vector<std::string> args = {"publish", "--to", "ARCHIVE", "--location", dir_ + "/p.qpk"};
    for (const char* n : names) {
        // On a POSIX file system ':' and '\' are ordinary characters, so each name makes one file
        // directly in dir_, not a file in a folder x.
        std::ofstream(dir_ + "/" + n) << n;
        args.insert(args.end(), {"--file", dir_ + "/" + n});
    }
    qhtest::Result r = qhtest::run(args, {}, dir_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string note = "qelhost publish: note: --file " + dir_ + "/";
    // The whole of standard error is compared, so a note for ab:c.txt or any other extra line
    // fails the test. The two notes are expected in the order of the --file flags.
    EXPECT_EQ(r.err, note + "a:b.txt: in a package archive a '\\' ends a folder name and a second character ':' a "
                            "drive letter, so the name a:b.txt is stored there as b.txt (--dest-name NAME names it "
                            "otherwise).\n" +
                         note + "x\\y.txt: in a package archive a '\\' ends a folder name and a second character ':' "
                                "a drive letter, so the name x\\y.txt is stored there as y.txt (--dest-name NAME names it "
                                "otherwise).\n");
    // What the archive holds, as unzip lists it.
    ASSERT_EQ(std::system(("unzip -Z1 " + dir_ + "/p.qpk > " + dir_ + "/members.txt").c_str()), 0);
    // The members are expected in the order the files were given, with PackageMetaData after them.
    EXPECT_EQ(qhtest::readFile(dir_ + "/members.txt"), "b.txt\ny.txt\nab:c.txt\nPackageMetaData\n");
}

TEST_F(QelhostMessages, MessagesKeepTheirInsertionsAndFailuresNameTheirFile) {
    // A member whose properties do not fit its entry: every report names the member.
    std::string bad = archive("bad.qpk", "[('sales.qad', '__type__=dataset __reftype__=URL', 'x')]");
    qhtest::Result r = retrieve(bad, "out-bad");
    EXPECT_NE(r.err.find("archive member sales.qad"), std::string::npos) << r.err;
    // Two spaces after the word would mean that the name was inserted as an empty text.
    EXPECT_EQ(r.err.find("member  "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ERROR: ERROR"), std::string::npos) << r.err;

    // path is the text that standard error must hold. Each row has one thing missing: the second,
    // for example, publishes the existing bad.qpk, so that the folder is the only cause left.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string path;
        int rc;
    } cases[] = {
        {"missing entry file",
         {"publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir_, "--file", dir_ + "/no-such.bin"},
         dir_ + "/no-such.bin", 2},
        {"missing archive folder",
         {"publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir_ + "/no-such-folder", "--option",
          "ARCHIVE_NAME=p", "--file", bad},
         dir_ + "/no-such-folder", 2},
        {"missing archive",
         {"retrieve", "--from", "FROM_ARCHIVE", "--location", dir_ + "/gone.qpk", "--into", dir_ + "/out-gone"},
         dir_ + "/gone.qpk", 1},
    };
    for (const auto& c : cases) {
        qhtest::Result f = qhtest::run(c.args, {}, dir_);
        // EXPECT lets the remaining rows run after one has failed, and what tells which row it
        // was.
        EXPECT_EQ(f.exitCode, c.rc) << c.what << ": " << f.err;
        EXPECT_NE(f.err.find(c.path), std::string::npos) << c.what << ": " << f.err;
    }
}

// Each message names its subject (path, location, entry, option, value) and its cause, with its
// insertions on the final line; notes show as notes; a retrieval makes library/ only for a
// library entry.
TEST_F(QelhostMessages, EachMessageNamesItsSubjectAndCause) {
    namespace fs = std::filesystem;
    const std::string samples = QEL_SOURCE_DIR "/samples/";
    fs::create_directories(dir_ + "/out");
    fs::create_directories(dir_ + "/lib");
    fs::create_directories(dir_ + "/d1");
    fs::create_directories(dir_ + "/d2");
    // Two files of one name in different folders, for the row where both would be stored as
    // same.txt.
    std::ofstream(dir_ + "/d1/same.txt") << "one\n";
    std::ofstream(dir_ + "/d2/same.txt") << "two\n";
    // Serves as a valid text entry, as a retrieval location that is no package, and as a file
    // where a folder is needed.
    std::ofstream(dir_ + "/notes.txt") << "notes\n";
    // The length 8 is given because a string made from the bare literal would end at its first
    // NUL. The bytes are FF FE 'h' 00 'i' 00 '\n' 00, so counted from 0 the first NUL is at 3, the
    // position the message must name.
    std::ofstream(dir_ + "/utf16.txt", std::ios::binary) << std::string("\xff\xfeh\0i\0\n\0", 8);
    // A folder whose name ends like a package's, so that publishing to that very path would have
    // to replace it.
    fs::create_directories(dir_ + "/out/d.qpk");
    const std::vector<std::string> store = {"QEL_QUEUE_STORE=" + dir_ + "/store"};
    // The queue is defined beforehand in the store that the later runs share, so the row with
    // LIMIT=2000000 cannot fail for want of a queue.
    ASSERT_EQ(qhtest::run({"queue", "define", "QM/Q"}, store, dir_).exitCode, 0);
    // An FTP archive location nothing listens at: the failure names curl's cause, as HTTP's does.
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(peers::freePort()) + "/d";
    const std::string refused = ": Couldn't connect to server). (status 0x80bfc851)";
    auto toArchive = [&](std::vector<std::string> entries) {
        std::vector<std::string> args = {"publish", "--to", "ARCHIVE", "--location", dir_ + "/out"};
        args.insert(args.end(), entries.begin(), entries.end());
        return args;
    };
    // Within this test the name hides the fixture's retrieve(): this one only builds an argument
    // list, which qhtest::run is then given.
    auto retrieve = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {"retrieve", "--into", dir_ + "/back"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        // 2 where the command line or what it names is refused, as with LIMIT=2000000, and 1 in
        // the FTP rows, where the arguments are in order and the connection fails.
        int rc;
        // A part of standard error, not the whole, so a row can stop before text that varies, as
        // those ending in "(status 0x" do.
        std::string says;
    } cases[] = {
        {toArchive({"--file", dir_ + "/d1"}), 2, "--file " + dir_ + "/d1: this is a folder, not a file"},
        {toArchive({"--text-file", dir_ + "/utf16.txt"}), 2,
         "--text-file " + dir_ + "/utf16.txt holds a NUL byte (at byte 3), so it is no text: a text file is sent as "
         "lines, its line ends changed; give it as --file " + dir_ + "/utf16.txt to keep its bytes"},
        {{"publish", "--to", "ARCHIVE", "--location", dir_ + "/out/d.qpk", "--text-file", dir_ + "/notes.txt"}, 2,
         "the package archive " + dir_ + "/out/d.qpk would replace a folder of that name (to publish into that "
         "folder, give --location " + dir_ + "/out/d.qpk/)"},
        {retrieve({"--from", "FROM_ARCHIVE", "--location", dir_ + "/out/"}), 1,
         "failed: FROM_ARCHIVE " + dir_ + "/out: this is a folder; name a package archive (.qpk) in it (status 0x"},
        {retrieve({"--from", "FROM_ARCHIVE", "--location", dir_ + "/notes.txt"}), 1,
         "failed: FROM_ARCHIVE " + dir_ + "/notes.txt: this is no package archive (a package archive's name ends in "
         ".qpk, and " + dir_ + "/notes.txt.qpk does not exist) (status 0x"},
        {{"publish", "--to", "ARCHIVE", "--location", dir_ + "/notes.txt", "--text-file", dir_ + "/notes.txt"}, 2,
         "the ARCHIVE_PATH " + dir_ + "/notes.txt is a file, not a folder"},
        {toArchive({"--text-file", dir_ + "/d1/same.txt", "--text-file", dir_ + "/d2/same.txt"}), 2,
         "--text-file " + dir_ + "/d2/same.txt is stored under the name same.txt, as --text-file " + dir_ +
             "/d1/same.txt is: give one of them --dest-name NAME or --folder DIR"},
        {retrieve({"--from", "FROM_SHAREPOINT", "--location", "http://127.0.0.1:9/site", "--option", "LIST_NAME="}), 2,
         "the option LIST_NAME needs a value (--option LIST_NAME=NAME)"},
        {retrieve({"--from", "FROM_SHAREPOINT", "--location", "http://127.0.0.1:9/site", "--option", "LIST_NAME=a:b", "--option",
                   "COLLECTION_FOLDER=f"}),
         1,
         "The value of the option LIST_NAME holds the character ':', which a list or folder name cannot hold."},
        {{"publish", "--to", "QUEUE", "--location", "mqseries://QM/Q", "--option", "LIMIT=2000000", "--text-file",
          dir_ + "/notes.txt"},
         2, "LIMIT=2000000: the option LIMIT takes a whole number from 0 to 1999999"},
        {{"publish", "--to", "WEBDAV", "--location", "http://h/x", "--option", "IF_EXISTS=UPDATES"}, 2,
         "IF_EXISTS=UPDATES: the value is none of NOREPLACE, UPDATE or UPDATEANY"},
        {retrieve({"--from", "FROM_ARCHIVE", "--location", dir_ + "/x.qpk", "--option", "HTTP_PROXY_URL=ftp://p/"}), 2,
         "HTTP_PROXY_URL=ftp://p/: the value is not an http:// or https:// URL"},
        {retrieve({"--from", "FROM_WEBDAV", "--location", "http://h/x", "--option", "HTTP_PROXY_URL=ftp://u:secret@p/"}), 2,
         "HTTP_PROXY_URL=ftp://p/: the value is not an http:// or https:// URL"},   // the password is not shown
        {{"publish", "--to", "SHAREPOINT", "--option", "SITE_URL=ftp://h/s", "--option", "LIST_NAME=L"}, 2,
         "SITE_URL=ftp://h/s: the value is not an http:// or https:// URL"},
        {toArchive({"--dataset", "NOLIB.FOO"}), 2, "--dataset NOLIB.FOO: the library NOLIB is not assigned; give --library NOLIB=FOLDER"},
        {toArchive({"--library", "X=" + dir_ + "/lib", "--dataset", "X.FOO"}), 2,
         "--dataset X.FOO: the library X (" + dir_ + "/lib) holds no data set FOO"},
        {{"publish", "--to", "ARCHIVE", "--location", ftp, "--text-file", dir_ + "/notes.txt"}, 1,
         "qelhost publish: failed: ARCHIVE " + ftp + ": The FTP connection or transfer failed (" + ftp + "/"},
        {{"publish", "--to", "ARCHIVE", "--location", ftp, "--text-file", dir_ + "/notes.txt"}, 1, refused},
        {retrieve({"--from", "FROM_ARCHIVE", "--location", ftp + "/p.qpk"}), 1,
         "qelhost retrieve: failed: FROM_ARCHIVE " + ftp + "/p.qpk: The FTP connection or transfer failed (Failed to "
         "connect to 127.0.0.1 port " + ftp.substr(16, ftp.size() - 18) + " after "},
        {retrieve({"--from", "FROM_ARCHIVE", "--location", ftp + "/p.qpk"}), 1, refused},
    };
    for (const Case& c : cases) {
        qhtest::Result r = qhtest::run(c.args, store, dir_);
        EXPECT_EQ(r.exitCode, c.rc) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "expected \"" << c.says << "\" in:\n" << r.err;
        EXPECT_EQ(r.err.find("ERROR: ERROR"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
        // A retrieval that fails must not leave its target folder behind. This also means that the
        // successful retrieval below starts without one, so what it finds there is its own.
        EXPECT_FALSE(fs::exists(dir_ + "/back")) << c.says;
    }

    // A successful retrieval of an HTML set: its notes are notes; no library entry, no library/.
    qhtest::Result pub = qhtest::run(toArchive({"--option", "ARCHIVE_NAME=html", "--html", samples + "page.html"}), store, dir_);
    // The retrieval below reads the out/html.qpk made here, so there is no point in going on
    // without it.
    ASSERT_EQ(pub.exitCode, 0) << pub.err;
    qhtest::Result r = qhtest::run(retrieve({"--from", "FROM_ARCHIVE", "--location", dir_ + "/out/html.qpk"}), store, dir_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("NOTE: Body file written"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
    // The package holds an HTML set and no library entry, so nothing calls for a library folder.
    EXPECT_FALSE(fs::exists(dir_ + "/back/library"));
}
