// The call routines over the archive transport: a package archive written by zipput, retrieved
// by RETRIEVE_PACKAGE through FROM_ARCHIVE (zipget) and taken apart entry by entry.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "common/status.h"
#include "host/publish/publish_routine.h"
#include "common/contract/publish_records.h"
#include "tests/getcalls/call_support.h"
#include "tests/support/host_fixture.h"

using namespace calltest;
namespace fs = std::filesystem;
namespace pub = qelhost::publish;

namespace {

// Publishes small packages to an archive in the work directory, then retrieves them through the
// call routines and compares the results with what went in. Each test opens the archive with
// RETRIEVE_PACKAGE first, which gives the ids that the later calls use: 1 for the package and 2
// upwards for its entries. A call reports twice: run tells whether the routine could be called,
// and a status argument tells how the work went, so both are checked.
void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

class ArchiveRoundTrip : public HostTest {
protected:
    // The base SetUp has to run first, because the folders are made under the host's work
    // directory.
    void SetUp() override {
        HostTest::SetUp();
        dir_ = fs::path(host().workDir()) / "roundtrip";
        fs::create_directories(dir_ / "in");
        fs::create_directories(dir_ / "archive");
        fs::create_directories(dir_ / "out");
        std::string binary;
        // As 7 and 256 share no factor, each run of 256 bytes holds every byte value once. Nulls,
        // line ends and other control bytes are therefore among them, and any text conversion on
        // the way would show.
        for (int i = 0; i < 3000; ++i) binary += static_cast<char>((i * 7) & 0xff);
        writeFile(dir_ / "in" / "notes.txt", "first line\nsecond line\n");
        writeFile(dir_ / "in" / "data.bin", binary);
    }

    // Publishes a text file, a binary file and a URL reference, in that order, and returns the
    // archive's path.
    fs::path publish() {
        pub::PackageSpec package;
        package.description = "round trip";
        pub::EntrySpec text;
        text.kind = ENTRY_TEXT_FILE;
        text.path = (dir_ / "in" / "notes.txt").string();
        pub::EntrySpec bin;
        bin.kind = ENTRY_BINARY_FILE;
        bin.path = (dir_ / "in" / "data.bin").string();
        pub::EntrySpec ref;
        ref.kind = ENTRY_REFERENCE;
        ref.referenceKind = REFERENCE_URL;
        ref.reference = "https://example.org/r";
        package.entries = {text, bin, ref};
        pub::PublishSpec spec;
        spec.to = "ARCHIVE";
        spec.options = {{"ARCHIVE_PATH", (dir_ / "archive").string()}, {"ARCHIVE_NAME", "trip"}};
        pub::PublishOutcome outcome;
        // EXPECT and not ASSERT, as a fatal assertion can't be used in a function that returns a
        // value.
        EXPECT_EQ(pub::publishPackage(host(), package, spec, &outcome), 0u) << outcome.failedStep << " " << outcome.message;
        // Returns at the first file found, which relies on the folder holding nothing but this
        // archive. With no file the path is empty, and the caller checks for that.
        for (auto& f : fs::directory_iterator(dir_ / "archive")) return f.path();
        return {};
    }

    fs::path dir_;
};

TEST_F(ArchiveRoundTrip, FilesComeBackByteIdentical) {
    fs::path archive = publish();
    ASSERT_FALSE(archive.empty());
    Call p;
    // The blank numbers are filled by the call: argument 1 gets the package's id, 4 the count of
    // packages and 5 the status.
    p.n().c("FROM_ARCHIVE").c(archive.string()).n().n();
    ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
    ASSERT_EQ(p.status(5), 0u) << qelhost::callrt::lastMessage();
    EXPECT_EQ(p.num(1), 1.0);
    EXPECT_EQ(p.num(4), 1.0);   // one package record for an archive

    // Entries follow the package record (id 1) in their stored order.
    int files = 0;
    std::string reference;
    // Has no upper bound: it runs until an id is not found. Three entries take ids 2, 3 and 4, so
    // the loop ends at 5.
    for (double id = 2;; ++id) {
        Call f;
        fs::path out = dir_ / "out" / ("entry" + std::to_string(static_cast<int>(id)));
        f.n(id).c("FILENAME:" + out.string()).n();
        ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
        if (f.status(3) == PUB_E_ENTRY_NOT_FOUND) break;
        // The reference is refused as a file, which is how the loop recognises it. The same id is
        // then read with RETRIEVE_REF.
        if (f.status(3) == PUB_E_NOT_FILE_ENTRY) {
            Call r;
            // The two texts start empty with widths of 16 and 200, to take the reference's type
            // and its address.
            r.n(id).c("", 16).c("", 200).n();
            ASSERT_EQ(r.run("RETRIEVE_REF"), 0u);
            ASSERT_EQ(r.status(4), 0u) << qelhost::callrt::lastMessage();
            EXPECT_EQ(r.str(2), "URL");
            reference = r.str(3);
            continue;
        }
        ASSERT_EQ(f.status(3), 0u) << qelhost::callrt::lastMessage();
        std::string got = readFile(out);
        // Either source will do, so the check does not depend on which id holds which file.
        EXPECT_TRUE(got == readFile(dir_ / "in" / "notes.txt") || got == readFile(dir_ / "in" / "data.bin")) << out;
        ++files;
    }
    EXPECT_EQ(files, 2);
    EXPECT_EQ(reference, "https://example.org/r");
}

// An HTML piece and an HTML viewer published with the encoding their meta tags name, and no
// offset: the publisher finds where the name stands, so a retrieval into another encoding
// writes the new name there.
TEST_F(ArchiveRoundTrip, ConvertedHtmlCarriesTheNewCharsetName) {
    // In ISO-8859-1 the accented letter is the single byte e9, and in UTF-8 it is c3 a9. The
    // charset name shrinks from 10 characters to 5, so the text behind it moves as well.
    const std::string body = "<html><head><meta charset=\"iso-8859-1\"></head><body>caf\xe9</body></html>";
    const std::string viewer = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><html>na\xefve</html>";
    writeFile(dir_ / "in" / "body.html", body);
    writeFile(dir_ / "in" / "viewer.html", viewer);
    pub::PackageSpec package;
    pub::EntrySpec html;
    html.kind = ENTRY_HTML;
    // The encoding is given per body here, while the viewer below carries it on the entry itself.
    html.html().bodies = {{(dir_ / "in" / "body.html").string(), 1, "", "iso-8859-1"}};
    pub::EntrySpec view;
    view.kind = ENTRY_VIEWER;
    view.path = (dir_ / "in" / "viewer.html").string();
    view.encoding = "ISO-8859-1";
    package.entries = {html, view};
    pub::PublishSpec spec;
    spec.to = "ARCHIVE";
    spec.options = {{"ARCHIVE_PATH", (dir_ / "archive").string()}, {"ARCHIVE_NAME", "html"}};
    pub::PublishOutcome outcome;
    ASSERT_EQ(pub::publishPackage(host(), package, spec, &outcome), 0u) << outcome.message;

    Call p;
    p.n().c("FROM_ARCHIVE").c((dir_ / "archive" / "html.qpk").string()).n().n();
    ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
    ASSERT_EQ(p.status(5), 0u) << qelhost::callrt::lastMessage();
    Call h;
    // Id 2 is the HTML entry and 3 the viewer, in the order they were published. This call takes a
    // folder, and the piece keeps its own file name in it.
    h.n(2).c((dir_ / "out").string());
    // Eight text arguments fill places 3 to 10, which puts the status at 11. The option's name and
    // value follow it.
    for (int i = 0; i < 8; ++i) h.c("", 200);
    h.n().c("ENCODING").c("UTF-8");
    ASSERT_EQ(h.run("RETRIEVE_HTML"), 0u);
    ASSERT_EQ(h.status(11), 0u) << qelhost::callrt::lastMessage();
    // Both the name in the meta tag and the accented byte have to change. One without the other
    // would leave a page that misstates its own encoding.
    EXPECT_EQ(readFile(dir_ / "out" / "body.html"),
              "<html><head><meta charset=\"utf-8\"></head><body>caf\xc3\xa9</body></html>");
    Call v;
    v.n(3).c("FILENAME:" + (dir_ / "out" / "viewer.html").string()).n().c("ENCODING").c("UTF-8");
    ASSERT_EQ(v.run("RETRIEVE_VIEWER"), 0u);
    ASSERT_EQ(v.status(3), 0u) << qelhost::callrt::lastMessage();
    EXPECT_EQ(readFile(dir_ / "out" / "viewer.html"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><html>na\xc3\xafve</html>");
}

// A failed retrieval must also leave no entries behind for later calls to find.
TEST_F(ArchiveRoundTrip, MissingArchiveFailsCleanly) {
    Call p;
    p.n().c("FROM_ARCHIVE").c((dir_ / "archive" / "absent.qpk").string()).n().n();
    // Still 0, because the routine itself ran. The missing archive shows in the status argument.
    ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
    EXPECT_EQ(p.status(5), VX_E_NOT_FOUND) << std::hex << p.status(5);
    // the message names the archive that is not there
    EXPECT_NE(qelhost::callrt::lastMessage().find("absent.qpk"), std::string::npos) << qelhost::callrt::lastMessage();
    Call f;
    // The fileref X is not assigned in this test, so the expected status also shows that the
    // unknown id is what gets reported.
    f.n(2).c("FILEREF:X").n();
    ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
    EXPECT_EQ(f.status(3), PUB_E_ENTRY_NOT_FOUND);
}

}  // namespace
