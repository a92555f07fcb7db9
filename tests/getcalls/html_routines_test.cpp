// RETRIEVE_HTML and RETRIEVE_VIEWER in a Latin-1 session with a UTF-8 package.
#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "common/status.h"
#include "tests/getcalls/call_support.h"
#include "tests/getcalls/fake_transport.h"
#include "tests/support/host_fixture.h"

using namespace calltest;
namespace fake = faketransport;
namespace fs = std::filesystem;

namespace {

// What a piece becomes: the encoding name replaced, then the whole text in Latin-1.
std::string expectedLatin1(std::string utf8, size_t offset, size_t oldLength, std::string_view newName) {
    // The replacement comes first because offset counts bytes of the UTF-8 text. Going from
    // "utf-8" to "iso-8859-1" makes the text five bytes longer.
    utf8.replace(offset, oldLength, newName);
    std::string out;
    EXPECT_EQ(qelhost::transcode(kEncodingUtf8, kEncodingLatin1, utf8, out), 0u);
    return out;
}

// Gives each test a fresh fake, a Latin-1 host and an empty output directory. A test changes the
// fake's configuration first, then calls retrieve, and only then runs the routine it checks.
class HtmlRoutines : public HostTest {
protected:
    void SetUp() override {
        fake::reset();
        qelhost::HostConfig config;
        config.sessionEncoding = kEncodingLatin1;
        startHost(config);
        dir_ = fs::path(host().workDir()) / "html";
        fs::create_directories(dir_);
    }

    // Names, URLs and encodings are copied into the records here, so later changes to them go
    // unseen. The status comes back in argument 5. A failed ASSERT leaves only this helper, not
    // the calling test.
    void retrieve() {
        Call c;
        c.n().c("FROM_REQUESTER").c("memory").n().n();
        ASSERT_EQ(c.run("RETRIEVE_PACKAGE"), 0u);
        ASSERT_EQ(c.status(5), 0u);
    }

    // Counts messages that contain the text, and wants exactly the expected number.
    bool issuedCount(std::string_view text, int expected) {
        auto m = host().issuedMessages();
        return std::count_if(m.begin(), m.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }) ==
               expected;
    }

    // The package record has id 1 and its entries follow from 2, so kHtml (1) is 3 and kViewer
    // (11) is 13.
    static double entryId(int index) { return 2 + index; }
    fs::path dir_;
};

TEST_F(HtmlRoutines, PiecesAreConvertedWithTheirEncodingNameReplaced) {
    std::string head = "<html><head><meta charset=\"utf-8\"></head><body>";
    std::string body = head;
    for (int i = 0; i < 150; ++i) body += "a\xc3\xa9";   // 256-byte writes split some characters
    body += "caf\xc3\xa9</body></html>";
    const size_t offset = head.find("utf-8");
    // The encoding name sits at offset 27 of the first body. With blocks of 7 bytes its "u" ends
    // one block and "tf-8" begins the next, so the replacement has to work across blocks.
    fake::config().bodies = {fake::Piece{"body1.html", "index.html", body, "utf-8", static_cast<int32_t>(offset)},
                             fake::Piece{"body2.html", "../evil.html", "second \xc3\xa9", "utf-8", 0}};
    fake::config().frame = fake::Piece{"frame.html", "frame.html", "<frameset/>", "", 0};
    // Frameset pieces are written as well, under their URL or their own name.
    fake::config().framesetPieces = {fake::Piece{"style.css", "", "p{}", "", 0},
                                     fake::Piece{"extra.js", "script.js", "var x;", "", 0}};
    fake::config().blockSize = 7;   // blocks split characters too
    retrieve();

    Call c;
    c.n(entryId(fake::kHtml)).c(dir_.string());
    for (int i = 0; i < 8; ++i) c.c("", 40);
    // Argument 11 takes the status and 12 lists the optional arguments, whose values follow from
    // 13 in the order listed. The blank after the first comma is deliberate input: names must be
    // found with or without it.
    c.n().c("ENCODING, BODY_TOTAL,FILE_TOTAL,COMPANION_TOTAL").c("latin1").n(-1).n(-1).n(-1);
    ASSERT_EQ(c.run("RETRIEVE_HTML"), 0u);
    ASSERT_EQ(c.status(11), 0u) << qelhost::callrt::lastMessage();

    // The caller asked for "latin1", but the name written into the text is "iso-8859-1".
    EXPECT_EQ(readFile(dir_ / "index.html"), expectedLatin1(body, offset, 5, "iso-8859-1"));
    EXPECT_EQ(readFile(dir_ / "body2.html"), "second \xe9");   // its URL would leave the directory
    EXPECT_EQ(readFile(dir_ / "frame.html"), "<frameset/>");
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "evil.html"));
    // Only the first body's name and URL are returned, though two bodies were written.
    EXPECT_EQ(c.str(3), "body1.html");
    EXPECT_EQ(c.str(4), "index.html");
    EXPECT_EQ(c.str(5), "frame.html");
    EXPECT_EQ(c.str(6), "frame.html");
    EXPECT_EQ(c.str(7), "");
    EXPECT_EQ(c.num(14), 2.0);   // BODY_TOTAL
    EXPECT_EQ(readFile(dir_ / "style.css"), "p{}");
    EXPECT_EQ(readFile(dir_ / "script.js"), "var x;");
    // Two bodies, one frame and two frameset pieces.
    EXPECT_EQ(c.num(15), 5.0);   // FILE_TOTAL
    EXPECT_EQ(c.num(16), 2.0);   // COMPANION_TOTAL
    EXPECT_TRUE(issuedCount("Body file written", 2));
    EXPECT_TRUE(issuedCount("Frame file written", 1));
    EXPECT_TRUE(issuedCount("Frameset file written", 2));
    EXPECT_EQ(fake::log().readersOpen, 0);
}

TEST_F(HtmlRoutines, FileTotalCountsOnlyFilesThatExist) {
    // A body slot without a file, contents with a URL alone and two announced but empty
    // frameset slots: only the first body and the frame are files.
    fake::config().bodies = {fake::Piece{"b1.html", "", "one", "", 0}, fake::Piece{"", "ghost.html", "", "", 0}};
    // With no name, setPiece drops the URL as well, so the package carries no contents piece at
    // all.
    fake::config().contents = fake::Piece{"", "contents.html", "", "", 0};
    fake::config().framesets = 2;
    retrieve();
    Call c;
    c.n(entryId(fake::kHtml)).c(dir_.string());
    for (int i = 0; i < 8; ++i) c.c("", 40);
    // The totals are listed the other way round than in the test above, so FILE_TOTAL now lands in
    // argument 13 and BODY_TOTAL in 14.
    c.n().c("FILE_TOTAL,BODY_TOTAL").n(-1).n(-1);
    ASSERT_EQ(c.run("RETRIEVE_HTML"), 0u);
    ASSERT_EQ(c.status(11), 0u) << qelhost::callrt::lastMessage();
    // b1.html and the frame that the default configuration brings along.
    EXPECT_EQ(c.num(13), 2.0);   // FILE_TOTAL
    EXPECT_EQ(c.num(14), 2.0);   // BODY_TOTAL: the slots the set announces
}

TEST_F(HtmlRoutines, ArgumentFaultsWriteNothing) {
    retrieve();
    Call numericUrl;
    numericUrl.n(entryId(fake::kHtml)).c(dir_.string());
    // Seven text arguments fill 3 to 9, which puts the number in 10, where the page URL belongs.
    for (int i = 0; i < 7; ++i) numericUrl.c();
    numericUrl.n().n();
    ASSERT_EQ(numericUrl.run("RETRIEVE_HTML"), 0u);
    EXPECT_EQ(numericUrl.status(11), PUB_E_HTML_PAGE_URL_ARGUMENT);

    Call total;
    total.n(entryId(fake::kHtml)).c(dir_.string());
    for (int i = 0; i < 8; ++i) total.c();
    // Argument 13 is text, but a total needs a numeric variable to receive it.
    total.n().c("FILE_TOTAL").c("x");
    ASSERT_EQ(total.run("RETRIEVE_HTML"), 0u);
    EXPECT_EQ(total.status(11), PUB_E_HTML_TOTAL_ISSUED);
    EXPECT_NE(qelhost::callrt::lastMessage().find("FILE_TOTAL"), std::string::npos);

    Call rc;
    rc.n(entryId(fake::kHtml)).c(dir_.string());
    // Nine text arguments reach up to 11, so the status has no numeric argument to go to and the
    // fault shows in the return code instead.
    for (int i = 0; i < 9; ++i) rc.c();
    ASSERT_EQ(rc.run("RETRIEVE_HTML"), 0u);   // argument 11 has no kind code of its own
    EXPECT_EQ(qelhost::callrt::lastReturnCode(), 6590074);
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_EQ(fake::log().readersOpen, 0);
}

TEST_F(HtmlRoutines, TextViewerIsWrittenByTheTransport) {
    // This kind makes the fake return without a reader, so the routine has nothing to write
    // itself.
    fake::config().viewerKind = 2;
    retrieve();
    Call c;
    c.n(entryId(fake::kViewer)).c("FILENAME:" + (dir_ / "v.txt").string()).n();
    ASSERT_EQ(c.run("RETRIEVE_VIEWER"), 0u);
    EXPECT_EQ(c.status(3), 0u);
    // The "FILENAME:" prefix does not reach the transport; it arrives as kind 1 with the bare
    // path.
    EXPECT_EQ(fake::log().calls.back(), "retrieveViewer 1:" + (dir_ / "v.txt").string());
    // The fake only logs the call, so a file here would mean that the routine had written one.
    EXPECT_FALSE(fs::exists(dir_ / "v.txt"));
    EXPECT_EQ(fake::log().readersOpen, 0);
}

TEST_F(HtmlRoutines, HtmlViewerInAnotherEncoding) {
    std::string text = "<meta charset=\"utf-8\"><p>\xc3\xa9t\xc3\xa9</p>";
    fake::config().viewerText = text;
    fake::config().viewerEncoding = "utf-8";
    fake::config().viewerEncodingOffset = static_cast<int32_t>(text.find("utf-8"));
    // The name starts at offset 15, so blocks of three bytes split it into "utf" and "-8".
    fake::config().blockSize = 3;
    retrieve();
    Call c;
    c.n(entryId(fake::kViewer)).c("FILENAME:" + (dir_ / "viewer.html").string()).n().c("ENCODING").c("iso-8859-1");
    ASSERT_EQ(c.run("RETRIEVE_VIEWER"), 0u);
    ASSERT_EQ(c.status(3), 0u) << qelhost::callrt::lastMessage();
    EXPECT_EQ(readFile(dir_ / "viewer.html"), expectedLatin1(text, text.find("utf-8"), 5, "iso-8859-1"));

    Call bad;
    bad.n(entryId(fake::kViewer)).c("FILENAME:" + (dir_ / "v2.html").string()).n().c("ENCODING").c("no-such-set");
    ASSERT_EQ(bad.run("RETRIEVE_VIEWER"), 0u);
    // An unknown encoding is reported through the status argument, while the call itself still
    // returns 0.
    EXPECT_EQ(bad.status(3), PUB_E_CALLRT_C01);
    // Covers both calls: the reader must be closed after the fault as well as after the success.
    EXPECT_EQ(fake::log().readersOpen, 0);
}

}  // namespace
