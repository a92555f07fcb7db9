// Packages in a SharePoint list (the test peer) read back through the call routines: written
// by the publishing transport as folders and as one archive, compared with the same package
// read from an archive; a listing longer than the peer's row limit; bad input answered with
// its status and no target touched.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include "tests/support/shell_run.h"
#include "tests/peers/sharepoint_peer.h"

namespace fs = std::filesystem;

namespace {

using shelltest::quoteShell;
using shelltest::Outcome;
using shelltest::run;
using shelltest::readFile;

// Runs the qelhost command line against one SharePoint peer shared by the whole test program.
// Tests publish a package to the peer, retrieve it into a temporary directory, and compare the
// files with the samples or with the same package read from an archive. Since the peer's list
// outlives a single test, the tests publish into folders of different names. The peer is null when
// it could not start, which the fixture checks before each test.
std::unique_ptr<peers::SharePointPeer> g_peer;

// Starts the peer before the first test and stops it after the last. A failed start leaves g_peer
// null instead of ending the program, so the tests themselves report it.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        g_peer = std::make_unique<peers::SharePointPeer>();
        g_peer->rowLimit = 3;   // every package listing runs over several pages
        // The list "Documents" lives at "Shared Documents": the title is not the URL segment.
        if (!g_peer->start()) g_peer.reset();
    }
    void TearDown() override { g_peer.reset(); }
};
// GoogleTest takes ownership of the object, so it must not be deleted here. The variable exists to
// make the registration run during static initialisation, before the tests start.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

const std::string kSamples = QEL_SOURCE_DIR "/samples/";
// Entry arguments shared by publishSite and publishArchive, so that both transports carry the same
// package and the retrieved trees can be compared with diff. The two --end-nested close deeper
// first and then inner, which puts the second logo.bin at inner/deeper/logo.bin.
std::string sampleEntries() {
    const std::string& s = kSamples;
    return "--description 'Sample package' --abstract 'Round trip' --properties 'owner=demo topic=samples' "
           "--text-file " + s + "notes.txt --file " + s + "logo.bin "
           "--reference URL=https://example.org/reports/sample --reference URL= "
           "--html " + s + "page.html --encoding utf-8 --html-frame " + s + "frame.html "
           "--viewer " + s + "viewer.html --text-viewer " + s + "viewer.txt "
           "--nested inner --text-file " + s + "inner.txt --nested deeper --file " + s + "logo.bin --end-nested "
           "--end-nested";
}

// Gives each test its own directory and wraps the qelhost commands. The helpers return the Outcome
// without checking it, because some tests expect a failure.
class SiteRetrieve : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs; dir_ is then empty,
        // hence the check there.
        if (!g_peer) GTEST_FAIL() << "the SharePoint peer did not start";
        dir_ = peers::tempDir("qel-siteget");
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // The trailing blank is needed: callers append further arguments directly. The quotes protect
    // the backslash from the shell.
    static std::string login() { return "--option HTTP_USER='QELDOM\\alice' --option HTTP_PASSWORD=pw-of-alice "; }
    // Publishes the sample package into the given folder of the list. The extra arguments go
    // before the entries, which is how the archive test switches the mode.
    Outcome publishSite(const std::string& folder, const std::string& extra = {}) {
        return run(kQelhost + " publish --to SHAREPOINT --option SITE_URL=" + g_peer->siteUrl() +
                   " --option LIST_NAME=Documents --option COLLECTION_FOLDER=" + folder +
                   " --option INITIALIZE_SITE= " + login() + extra + " " + sampleEntries());
    }
    // Writes archive/sample.qpk below dir_, the file fromArchive reads, so it has to run first.
    Outcome publishArchive() {
        fs::create_directories(dir_ / "archive");
        return run(kQelhost + " publish --to ARCHIVE --option ARCHIVE_PATH=" + (dir_ / "archive").string() +
                   " --option ARCHIVE_NAME=sample " + sampleEntries());
    }
    // An empty folder leaves COLLECTION_FOLDER off the command line altogether, which the "no
    // folder" case relies on. Location, folder and target are quoted for the shell; options must
    // arrive already quoted.
    Outcome retrieve(const std::string& folder, const fs::path& into, const std::string& options) {
        return run(kQelhost + " retrieve --from FROM_SHAREPOINT --location " + quoteShell(g_peer->siteUrl()) + " " +
                   options + (folder.empty() ? "" : " --option COLLECTION_FOLDER=" + quoteShell(folder)) +
                   " --into " + quoteShell(into.string()));
    }
    // The usual case: the right list and a valid login.
    Outcome retrieve(const std::string& folder, const fs::path& into) {
        return retrieve(folder, into, "--option LIST_NAME=Documents " + login());
    }
    Outcome fromArchive(const fs::path& into) {
        return run(kQelhost + " retrieve --from FROM_ARCHIVE --location " + (dir_ / "archive" / "sample.qpk").string() +
                   " --into " + into.string());
    }
    fs::path dir_;
};

TEST_F(SiteRetrieve, PublishedFolderReadsBackAsTheArchiveDoes) {
    Outcome pub = publishSite("round");
    ASSERT_EQ(pub.rc, 0) << pub.out;
    ASSERT_EQ(publishArchive().rc, 0);
    Outcome got = retrieve("round", dir_ / "site");
    ASSERT_EQ(got.rc, 0) << got.out;
    Outcome ref = fromArchive(dir_ / "arc");
    ASSERT_EQ(ref.rc, 0) << ref.out;
    // diff -r ends with 0 only when both trees hold the same names with the same contents; a file
    // present on one side alone also counts as a difference.
    Outcome diff = run("diff -r " + (dir_ / "site").string() + " " + (dir_ / "arc").string());
    EXPECT_EQ(diff.rc, 0) << diff.out;
    // Comparing with the samples as well catches an error that both retrievals would share.
    EXPECT_EQ(readFile(dir_ / "site" / "logo.bin"), readFile(kSamples + "logo.bin"));
    EXPECT_EQ(readFile(dir_ / "site" / "notes.txt"), readFile(kSamples + "notes.txt"));
    EXPECT_EQ(readFile(dir_ / "site" / "inner" / "deeper" / "logo.bin"), readFile(kSamples + "logo.bin"));
    // The abstract and the properties are looked for in what qelhost prints, since the file
    // comparison does not name them.
    EXPECT_NE(got.out.find("abstract: Round trip"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("owner=demo"), std::string::npos) << got.out;
}

// Names the site lists with a C1 control (U+0085) or DEL are written with '_' in their place,
// as names from every other transport are, and never printed raw.
TEST_F(SiteRetrieve, ControlCharactersInListedNamesAreWrittenAsUnderscores) {
    ASSERT_EQ(publishSite("controls").rc, 0);
    // Renames a listed item behind the publisher's back: looks up its ID by the end of its path,
    // then sends an UpdateListItems request. The leaf goes into the XML as it stands, so it can
    // carry character references such as &#x85;. The suffix includes the folder, so
    // controls/logo.bin does not match the copy under inner/deeper.
    auto rename = [](const std::string& suffix, const std::string& leaf) {
        std::string id = g_peer->query("print([i['id'] for i in d['items'] if i['ref'].endswith('" + suffix + "')][0])");
        // Drops the newline that print puts after the ID.
        id.pop_back();
        g_peer->soap("Lists.asmx", "UpdateListItems",
                     "<listName>Documents</listName><updates><Batch><Method ID='1' Cmd='Update'><Field Name='ID'>" + id +
                         "</Field><Field Name='FileLeafRef'>" + leaf + "</Field></Method></Batch></updates>");
    };
    rename("controls/notes.txt", "a&#x85;b.txt");
    rename("controls/logo.bin", "c&#x7F;.bin");
    Outcome got = retrieve("controls", dir_ / "site");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(readFile(dir_ / "site" / "a_b.txt"), readFile(kSamples + "notes.txt")) << got.out;
    EXPECT_EQ(readFile(dir_ / "site" / "c_.bin"), readFile(kSamples + "logo.bin")) << got.out;
    // U+0085 is the two bytes C2 85 in UTF-8.
    EXPECT_EQ(got.out.find("\xc2\x85"), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find('\x7f'), std::string::npos) << got.out;
}

TEST_F(SiteRetrieve, ArchiveDocumentReadsAsTheArchiveFile) {
    // The archive goes into a folder that exists and is no package.
    ASSERT_EQ(publishSite("setup").rc, 0);
    g_peer->plainFolder("holder");
    // Archive mode stores the package as the single document sample.qpk inside holder instead of
    // as a folder of entries.
    Outcome pub = publishSite("holder", "--archive-mode --archive-name sample");
    ASSERT_EQ(pub.rc, 0) << pub.out;
    ASSERT_EQ(publishArchive().rc, 0);
    // Here COLLECTION_FOLDER names the document itself, not a folder.
    Outcome got = retrieve("holder/sample.qpk", dir_ / "site");
    ASSERT_EQ(got.rc, 0) << got.out;
    ASSERT_EQ(fromArchive(dir_ / "arc").rc, 0);
    Outcome diff = run("diff -r " + (dir_ / "site").string() + " " + (dir_ / "arc").string());
    EXPECT_EQ(diff.rc, 0) << diff.out;
}

// A document of several megabytes goes up from the publisher's file and comes down decoded
// as its Stream is parsed, in pieces, byte for byte.
TEST_F(SiteRetrieve, ALargeDocumentTravelsWhole) {
    std::string big;
    big.reserve(3u << 20);
    // A fixed seed gives the same bytes on each run. The arithmetic wraps modulo 2^32, and the top
    // byte is taken because the low bits of such a generator repeat after short periods. The loop
    // stops at 3145735 bytes, seven past 3 MiB, so the size is no round block count.
    uint32_t x = 12345;
    while (big.size() < (3u << 20) + 7) {
        x = x * 1103515245u + 12345u;
        big += static_cast<char>(x >> 24);
    }
    fs::path source = dir_ / "big.bin";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the publisher opens it.
    std::ofstream(source, std::ios::binary) << big;
    Outcome pub = run(kQelhost + " publish --to SHAREPOINT --option SITE_URL=" + g_peer->siteUrl() +
                      " --option LIST_NAME=Documents --option COLLECTION_FOLDER=large --option INITIALIZE_SITE= " +
                      login() + " --file " + source.string());
    ASSERT_EQ(pub.rc, 0) << pub.out;
    // Checking the stored document first tells a fault in the upload from one in the download.
    // EXPECT_TRUE is used so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(g_peer->file(g_peer->listRoot() + "/large/big.bin") == big);
    Outcome got = retrieve("large", dir_ / "large");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_TRUE(readFile(dir_ / "large" / "big.bin") == big);
}

// A name as long as a SharePoint list takes (128 characters, and 127 of two bytes each) comes
// back under its own name, as from an archive.
TEST_F(SiteRetrieve, ANameAsLongAsTheListTakesComesBack) {
    std::string files;
    std::string wide;
    // 127 characters of two bytes make 254 bytes, just inside the 255-byte limit that common Linux
    // file systems set for a name.
    for (int i = 0; i < 127; ++i) wide += "\xc3\xa9";
    for (const std::string& name : {std::string(128, 'a'), wide}) {
        fs::path source = dir_ / "src" / name;
        fs::create_directories(source.parent_path());
        // The size in the text is 128 for one file and 254 for the other, so swapped contents
        // would show up in the diff.
        std::ofstream(source, std::ios::binary) << "long name " << name.size() << "\n";
        files += " --file " + quoteShell(source.string());
    }
    Outcome pub = run(kQelhost + " publish --to SHAREPOINT --option SITE_URL=" + g_peer->siteUrl() +
                      " --option LIST_NAME=Documents --option COLLECTION_FOLDER=longnames --option INITIALIZE_SITE= " +
                      login() + files);
    ASSERT_EQ(pub.rc, 0) << pub.out;
    Outcome got = retrieve("longnames", dir_ / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    // src holds just the two files, so this also fails if the retrieval writes anything more.
    Outcome diff = run("diff -r " + (dir_ / "src").string() + " " + (dir_ / "got").string());
    EXPECT_EQ(diff.rc, 0) << diff.out << got.out;
}

TEST_F(SiteRetrieve, BadInputIsAnsweredAndNothingIsWritten) {
    // The folder "bad" exists and is valid, so a case that names it fails for its own mistake and
    // not for a missing package.
    ASSERT_EQ(publishSite("bad").rc, 0);
    struct Case {
        const char* what;
        std::string folder, options;
        const char* status;    // as qelhost reports it; none for a mistake its command line refuses
        std::string message;   // part of what qelhost reports
    } cases[] = {
        {"no list", "bad", login(), nullptr,
         "FROM_SHAREPOINT needs the options LIST_NAME and COLLECTION_FOLDER (LIST_NAME is missing)"},
        {"no folder", "", "--option LIST_NAME=Documents " + login(), nullptr,
         "FROM_SHAREPOINT needs the options LIST_NAME and COLLECTION_FOLDER (COLLECTION_FOLDER is missing)"},
        {"no such folder", "nothing", "--option LIST_NAME=Documents " + login(), "0x8014998a",
         "No item was found at " + g_peer->siteUrl() + "/Shared%20Documents/nothing."},
        {"wrong password", "bad",
         "--option LIST_NAME=Documents --option HTTP_USER='QELDOM\\alice' --option HTTP_PASSWORD=no", "0x80bfc8e1",
         "The SOAP call failed: 401 "},
        {"no such list", "bad", "--option LIST_NAME=Nothing " + login(), "0x801499b5",
         "error 0x82000006: List does not exist."},
        {"bad list name", "bad", "--option LIST_NAME=a%b " + login(), "0x801499b6",
         "The value of the option LIST_NAME holds the character '%', which a list or folder name cannot hold."},
    };
    // All cases share one target directory, so a file written by an earlier case would make the
    // later ones fail too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path into = dir_ / "out";
        Outcome got = retrieve(c.folder, into, c.options);
        // A case with a status reached the retrieval and must show that code in the output.
        // Without one, the command line itself refuses the input, and qelhost ends with 2.
        if (c.status) {
            EXPECT_NE(got.rc, 0) << got.out;
            EXPECT_NE(got.out.find(std::string("(status ") + c.status + ")"), std::string::npos) << got.out;
        } else {
            EXPECT_EQ(got.rc, 2) << got.out;
        }
        EXPECT_NE(got.out.find(c.message), std::string::npos) << got.out;
        // notes.txt is a file that a successful retrieval of "bad" would have written.
        EXPECT_FALSE(fs::exists(into / "notes.txt"));
    }
    Outcome ftp = run(kQelhost + " retrieve --from FROM_SHAREPOINT --location ftp://127.0.0.1/x --option LIST_NAME=L "
                      "--option COLLECTION_FOLDER=f --into " + (dir_ / "ftp").string());
    EXPECT_EQ(ftp.rc, 2) << ftp.out;   // refused by the command line, before a session
    EXPECT_NE(ftp.out.find("--location ftp://127.0.0.1/x: the URL cannot be used: it must begin with http:// or https://"),
              std::string::npos)
        << ftp.out;
}

}  // namespace
