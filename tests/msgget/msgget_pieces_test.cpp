// Library members, HTML sets and viewers from a queue: qelhost's round trip against the same
// package through an archive (both backends), the HTML piece reader's ranges, viewer limits,
// bodies of another data representation, and damaged or unsafe messages answered by a status.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include "common/pub_alloc.h"
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"
#include "host/publish/publish_routine.h"
#include "msgget/msgget_pieces.h"
#include "msgformat/queue_format.h"
#include "common/status.h"
#include "tests/msgget/msgget_fixture.h"
#include "tests/support/shell_run.h"

using namespace qtest;
using namespace qelhost::publish;
using shelltest::Outcome;
using shelltest::quoteShell;
using shelltest::readFile;
namespace fs = std::filesystem;
namespace data = qelhost::data;

namespace {

// Bodies by hand, in this machine's order or big-endian (a sender of another representation).
struct Body {
    // Applies to numbers alone: the bytes given to raw(), and the characters of a text, go in
    // unchanged whichever order is set.
    bool big = false;
    std::string b;
    template <typename T>
    Body& num(T v) {
        // The width comes from T, so a field's size is fixed by which helper the caller picks. On
        // a little-endian machine big reverses the bytes: i32(1) is stored as 01 00 00 00, and as
        // 00 00 00 01 with big set.
        std::string bytes(reinterpret_cast<const char*>(&v), sizeof v);
        if (big == (std::endian::native == std::endian::little)) std::reverse(bytes.begin(), bytes.end());
        b += bytes;
        return *this;
    }
    Body& i32(int32_t v) { return num(v); }
    // Two bytes, not four: a field written with the wrong helper shifts everything behind it in
    // the body.
    Body& i16(int16_t v) { return num(v); }
    // Takes the bytes without a length in front, so damaged bodies can be built by writing a false
    // length with i32() and then too few bytes with raw().
    Body& raw(const std::string& s) {
        b += s;
        return *this;
    }
    // The count includes the closing NUL: text("v") is the number 2, then 'v' and a NUL, and
    // text("") is still five bytes, the number 1 and a NUL.
    Body& text(const std::string& t) { return i32(static_cast<int32_t>(t.size() + 1)).raw(t).raw(std::string(1, '\0')); }
    // A library member's sequence-1 head.
    Body& memberHead(int32_t wire, const std::string& name) {
        // The size depends on the name. For "M" the head is 112 bytes: 4 for the wire number, 6
        // for the name, 6 for the two zeros, 24 for the three groups below and 72 for the rest.
        // Chunks follow directly behind it in the same message.
        i32(wire).text(name).i32(0).i16(0);
        for (int k = 0; k < 3; ++k) i32(3).raw(std::string("\x01\x02\x03\x04", 4));
        return raw(std::string(8, '\0')).num(0.0).raw(std::string(56, '\0'));
    }
    // Unlike text(), the length counts the bytes alone and no NUL follows: chunk("new") is the
    // number 3 and three bytes.
    Body& chunk(const std::string& c) { return i32(static_cast<int32_t>(c.size())).raw(c); }
    // One item of an HTML layout: how many messages the piece takes, then its texts. A piece the
    // set does not have is piece(0, ""), 23 bytes. In a version 32 layout the caller adds one more
    // text, the MIME type, behind each piece.
    Body& piece(int32_t messages, const std::string& name, const std::string& url = "") {
        return i32(messages).text(name).text(url).text("").i32(0);
    }
};

// The last four bytes are the place of the sequence number, which withSequence fills in, so all
// messages of one entry share the first 16 bytes and differ in the last four.
std::string id20(char fill) { return std::string(16, fill) + std::string(4, '\0'); }

const std::string kSampleLibrary = QEL_BINARY_DIR "/tests/getcalls/sample_library";

// Packages made by hand here follow one pattern: putHeader first, then for each entry a message of
// sequence 0 holding a count or a layout, then its data messages from sequence 1 up. All of them
// carry the id that putHeader gave the entry.
class PiecesTest : public MsggetFixture {
protected:
    // A second call with the same name overwrites the file, so the names within one test must
    // differ.
    std::string source(const std::string& name, const std::string& content) {
        std::ofstream(src_ / name, std::ios::binary) << content;
        return (src_ / name).string();
    }
    // Returns the first package, or null if the open gave none, while open_ keeps the whole chain
    // for TearDown. Every package and entry pointer from an earlier call is dead after this one,
    // since the old chain is closed first.
    PackageHandle* openOne(const std::string& path) {
        if (open_) ops_.closePackage(ops_.instance, open_, nullptr, nullptr);
        // Cleared before the new open, so that a failed open does not leave TearDown closing the
        // old chain a second time.
        open_ = nullptr;
        const std::string url = "mqseries://" + path;
        EXPECT_EQ(ops_.openLocation(ops_.instance, nullptr, url.data(), static_cast<int32_t>(url.size())), 0u);
        EXPECT_EQ(ops_.openPackage(ops_.instance, nullptr, nullptr, &open_), 0u);
        return open_;
    }
    // Every block of one piece until the reader's end status.
    std::string drain(PackageEntry* e, void* reader, const EntryReaderOps& r, int32_t kind, int32_t index,
                      StatusCode* last = nullptr) {
        // Any status other than 0 ends the loop, an error as well as the end of the data, and what
        // was read so far is returned. A caller that must tell the two apart passes last.
        std::string out;
        for (;;) {
            int32_t n = 0;
            const void* d = nullptr;
            StatusCode st = r.readPiece(ops_.instance, e, kind, index, reader, &n, &d);
            if (st) {
                if (last) *last = st;
                return out;
            }
            // The block is copied before the next call, so nothing here relies on the reader
            // keeping an earlier block alive.
            out.append(static_cast<const char*>(d), static_cast<size_t>(n));
        }
    }
    // A header listing entries of the given kinds and versions, ids 'A', 'B', ...
    void putHeader(int32_t q, const std::vector<std::pair<int32_t, int32_t>>& kindVersion) {
        qmsg::PackageHeader h;
        h.creation = {1, 1, 2026, 0, 0, 0};
        // Ids go by position: the first entry gets 'A', the second 'B'. Callers must put their
        // messages under the same letters in the same order, or the entry's messages do not match
        // its id.
        char fill = 'A';
        for (auto [kind, version] : kindVersion) {
            qmsg::HeaderEntry e;
            e.wireType = qmsg::wireTypeOfKind(kind);
            std::memcpy(e.id, id20(fill++).data(), 20);
            e.version = version;
            h.entries.push_back(e);
        }
        qmsg::GrowingBody body;
        qmsg::writeHeader(h, body);
        ASSERT_EQ(put(q, qmsg::kPackageHeader, std::string(20, 'P'), body.data()), 0u);
        // The end message goes in right behind the header, before any message of the entries.
        // Callers therefore put those afterwards, and must do so before they open the queue.
        ASSERT_EQ(putEnd(q), 0u);
    }
    // The qelhost commands run as processes of their own, so the backend in use here is handed to
    // them in the environment. For the store the broker variable is set but empty. The closing
    // blank lets a command follow directly.
    std::string env() const {
        int port = GetParam() == Backend::Broker ? brokerPort() : 0;
        return "QEL_QUEUE_STORE=" + quoteShell(dir_) + " QEL_QUEUE_BROKER=" +
               (port ? "stomp://127.0.0.1:" + std::to_string(port) : std::string()) + " ";
    }
};

// Each line starts with its number, so a line lost, repeated or out of order shows in a
// comparison. lines(3000, 30) is 103890 bytes.
std::string lines(int n, size_t width) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::to_string(i) + std::string(width, 'w') + "\n";
    return s;
}

// The archive serves as the reference: the same entries are published to both destinations and
// retrieved from both, and the two result trees must be equal. The checks after the diff catch a
// fault that both ways would share.
TEST_P(PiecesTest, MembersHtmlSetsAndViewersComeBackAsThroughAnArchive) {
    const fs::path lib = fs::path(dir_) / "lib";
    Outcome made = shelltest::run(kSampleLibrary + " create " + quoteShell(lib.string()));
    ASSERT_EQ(made.rc, 0) << made.out;
    ASSERT_EQ(data::assignLibrary("SAMPLE", lib.string()), 0u);
    // A header of 64 bytes, 8 of text and 56 binary ones, so the view's first record checks that
    // bytes which are not text survive as well.
    std::string viewHeader = std::string("QRYVIEW ") + std::string(56, '\x07');
    const std::vector<std::string> viewRecords{viewHeader, "select * from measures", std::string(900, 's')};
    ASSERT_EQ(data::writeMember("SAMPLE", "VQ", "VIEW", viewRecords), 0u);

    // The letters repeat every 23 bytes, so a block dropped or repeated shifts the rest of the
    // text and shows, unless its length is a multiple of 23.
    std::string big;
    for (int i = 0; i < 90000; ++i) big += static_cast<char>('a' + i % 23);
    // One string for both publishes, so that the destination is the one thing that differs between
    // them.
    const std::string entries =
        "--library SAMPLE=" + quoteShell(lib.string()) +
        " --mddb SAMPLE.CUBE --dmdb SAMPLE.DMART --fdb SAMPLE.FRAMES --view SAMPLE.VQ"
        " --html " + source("big.html", big) + " --encoding utf-8 --html-body " + source("second.html", "<p>2</p>") +
        " --html-frame " + source("frame.html", "<frameset/>") + " --html-contents " + source("toc.html", "<ul/>") +
        " --html-pages " + source("pages.html", "<p>pages</p>") + " --html-frameset " + source("style.css", "p{}") +
        " --mime text/css --html-frameset " + source("extra.js", "var x;") +
        " --html " + source("lone.html", "<p>lone</p>") +
        " --viewer " + source("viewer.html", big.substr(0, 50000)) +
        " --text-viewer " + source("viewer.txt", lines(3000, 30));
    const std::string path = newQueue();
    const fs::path arc = fs::path(dir_) / "arc";
    fs::create_directories(arc);
    Outcome pub = shelltest::run(env() + kQelhost + " publish --to ARCHIVE --option ARCHIVE_PATH=" +
                                 quoteShell(arc.string()) + " --option ARCHIVE_NAME=pkg " + entries);
    ASSERT_EQ(pub.rc, 0) << pub.out;
    pub = shelltest::run(env() + kQelhost + " publish --to QUEUE --location mqseries://" + path + " " + entries);
    ASSERT_EQ(pub.rc, 0) << pub.out;

    const fs::path fromArc = fs::path(dir_) / "from-archive", fromQueue = fs::path(dir_) / "from-queue";
    Outcome a = shelltest::run(env() + kQelhost + " retrieve --from FROM_ARCHIVE --location " +
                               quoteShell((arc / "pkg.qpk").string()) + " --into " + quoteShell(fromArc.string()));
    ASSERT_EQ(a.rc, 0) << a.out;
    Outcome q = shelltest::run(env() + kQelhost + " retrieve --from FROM_QUEUE --location mqseries://" + path +
                               " --into " + quoteShell(fromQueue.string()));
    ASSERT_EQ(q.rc, 0) << q.out;
    // With -r a file found on one side only counts as a difference too, so a missing entry fails
    // here and not just a changed one.
    Outcome diff = shelltest::run("diff -r " + quoteShell(fromArc.string()) + " " + quoteShell(fromQueue.string()));
    EXPECT_EQ(diff.rc, 0) << diff.out;

    // Not merely the same on both sides: equal to what was published.
    EXPECT_EQ(readFile(fromQueue / "viewer.txt"), lines(3000, 30));
    EXPECT_EQ(readFile(fromQueue / "viewer.html"), big.substr(0, 50000));
    // Searched for by name, so the test does not depend on the folder in which the set was
    // written. If no such file exists the flag stays false and the check fails.
    bool sawBig = false;
    for (const auto& f : fs::recursive_directory_iterator(fromQueue))
        if (f.path().filename() == "big.html") sawBig = readFile(f.path()) == big;
    EXPECT_TRUE(sawBig) << q.out;
    // Assigns the retrieved folder as a library of its own, so the view is compared record by
    // record with what was written to SAMPLE.
    ASSERT_EQ(data::assignLibrary("BACK", (fromQueue / "library").string()), 0u);
    std::vector<std::string> back;
    ASSERT_EQ(data::readMember("BACK", "VQ", "VIEW", back), 0u);
    EXPECT_EQ(back, viewRecords);
}

INSTANTIATE_TEST_SUITE_P(Backends, PiecesTest, ::testing::Values(Backend::Store, Backend::Broker), backendName);

// A suite of its own, so that its tests can be instantiated for the embedded store alone: several
// of them change stored messages behind the reader's back with loseStored, which needs that store.
// The tests of PiecesTest are not run again by deriving from it.
class PiecesStoreTest : public PiecesTest {};

// Body item 2 starts after item 1's messages; an ended piece stays ended; another piece and back
// starts over; pieces the set does not have end at once.
TEST_P(PiecesStoreTest, HtmlPiecesAreReadByTheirOwnMessageRanges) {
    // 70021 bytes with the ending below, long enough to be split over three messages, which the
    // layout checks further down rely on. The distinct ending shows that the last of them was
    // read.
    std::string first(70000, 'x');
    first += "end of the first body";
    PackageSpec pkg;
    EntrySpec html;
    html.kind = ENTRY_HTML;
    html.html().bodies = {HtmlPieceSpec{source("one.html", first)}, HtmlPieceSpec{source("two.html", "second body")}};
    html.html().frame = HtmlPieceSpec{source("frame.html", "frame")};
    pkg.entries = {html};
    const std::string path = newQueue();
    publish(path, pkg);

    PackageEntry* e = entry(openOne(path), 0);
    ASSERT_NE(e, nullptr);
    EntryReaderOps r{};
    void* reader = nullptr;
    ASSERT_EQ(ops_.openEntryReader(ops_.instance, e, &r, &reader), 0u);
    ASSERT_EQ(e->area.html.bodyCount, 2);
    EXPECT_EQ(std::string(e->area.html.bodies[1]->name), "two.html");
    EXPECT_EQ(std::string(e->area.html.frame.name), "frame.html");
    // The set was published without a contents piece, and an absent piece shows as an empty name.
    EXPECT_EQ(e->area.html.contents.nameLength, 0);
    // The layout hangs on the queue reader's own record of the entry, not on the public one. The
    // pointer is kept to compare with after the second open.
    const MgHtmlLayout* l = asQueueEntry(e)->html;
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->last[0], 3);   // the first body took three messages
    // Message 0 is the layout itself, so the first body takes messages 1 to 3 and the second
    // starts at 4.
    EXPECT_EQ(l->first[1], 4);

    StatusCode last = 0;
    // The second body is read before the first: its start must come from the layout, not from
    // where an earlier read stopped.
    EXPECT_EQ(drain(e, reader, r, HTML_PIECE_BODY, 1, &last), "second body");
    EXPECT_EQ(last, VX_S_END_OF_DATA);
    int32_t n = 0;
    const void* dp = nullptr;
    // Asking again for the piece that just ended must give the end once more and not start it
    // over.
    EXPECT_EQ(r.readPiece(ops_.instance, e, HTML_PIECE_BODY, 1, reader, &n, &dp), VX_S_END_OF_DATA);
    // Moving to another piece drops the ended state, so the second body, read to its end above,
    // comes back in full two lines below.
    EXPECT_EQ(drain(e, reader, r, HTML_PIECE_BODY, 0), first);
    EXPECT_EQ(drain(e, reader, r, HTML_PIECE_BODY, 1), "second body");
    EXPECT_EQ(drain(e, reader, r, HTML_PIECE_FRAME, 0), "frame");
    // None of these three was published. Each must answer the end at the first call, with no data
    // and no error.
    for (int32_t kind : {HTML_PIECE_CONTENTS, HTML_PIECE_PAGES, HTML_PIECE_FRAMESET}) {
        EXPECT_EQ(drain(e, reader, r, kind, 0, &last), "");
        EXPECT_EQ(last, VX_S_END_OF_DATA);
    }
    EXPECT_EQ(r.close(reader), 0u);
    // The layout is read once: a second reader finds it in the entry.
    ASSERT_EQ(ops_.openEntryReader(ops_.instance, e, &r, &reader), 0u);
    // The same pointer, not merely equal contents: a layout read again would be a new one, and
    // pointers into the old one would be lost.
    EXPECT_EQ(asQueueEntry(e)->html, l);
    EXPECT_EQ(r.close(reader), 0u);
}

// Two entries on the two sides of the limit: version 31 is refused and version 30 is read.
TEST_P(PiecesStoreTest, ViewerVersionLimitAndAViewerOfOneMessage) {
    const std::string path = newQueue();
    int32_t q = open(path, kQueueOpenPut);
    putHeader(q, {{ENTRY_VIEWER, 31}, {ENTRY_VIEWER, 30}});
    // Both entries get the same well-formed messages, so the version is the only thing that can
    // explain the different answers.
    for (char id : {'A', 'B'}) {
        ASSERT_EQ(put(q, qmsg::kViewer, withSequence(id20(id), 0), Body().i32(1).b), 0u);
        // The viewer's head and its HTML text share this one message. The text has no length of
        // its own: it runs from the end of the head to the end of the body.
        ASSERT_EQ(put(q, qmsg::kViewer, withSequence(id20(id), 1),
                      Body().i32(14).i32(VIEWER_HTML).text("v.html").text("utf-8").i32(7).raw("<html>").b),
                  0u);
    }
    EXPECT_EQ(vxQueueClose(q, 0), 0u);
    PackageHandle* p = openOne(path);
    EntryReaderOps r{};
    void* reader = nullptr;
    // With a target of length 0 the viewer is handed back through a reader instead of being
    // written to a file. On a refusal the reader pointer must stay null, so there is nothing to
    // close.
    EXPECT_EQ(ops_.retrieveViewer(ops_.instance, entry(p, 0), &r, 0, "", kTargetPath, &reader), PUB_E_ENTRY_VERSION);
    EXPECT_EQ(reader, nullptr);
    PackageEntry* e = entry(p, 1);
    ASSERT_EQ(ops_.retrieveViewer(ops_.instance, e, &r, 0, "", kTargetPath, &reader), 0u);
    EXPECT_EQ(std::string(e->area.viewer.fileref), "v.html");
    EXPECT_EQ(std::string(e->area.viewer.encoding), "utf-8");
    EXPECT_EQ(e->area.viewer.encodingOffset, 7);
    int32_t n = 0;
    const void* d = nullptr;
    ASSERT_EQ(r.readViewer(ops_.instance, e, reader, &n, &d), 0u);
    // The first block must start behind the head: the caller sees "<html>" and none of the fields
    // before it.
    EXPECT_EQ(std::string(static_cast<const char*>(d), static_cast<size_t>(n)), "<html>");
    EXPECT_EQ(r.readViewer(ops_.instance, e, reader, &n, &d), VX_S_END_OF_DATA);
    EXPECT_EQ(r.close(reader), 0u);
}

// A member whose messages are damaged leaves the library's member as it was.
TEST_P(PiecesStoreTest, AFailedMemberWriteKeepsTheMemberThatWasThere) {
    ASSERT_EQ(data::assignLibrary("KLIB", dir_ + "/klib"), 0u);
    // The member that both damaged entries would replace. Its single record differs from theirs,
    // so even a partial write would show.
    ASSERT_EQ(data::writeMember("KLIB", "KEEP", "MDDB", {"old record"}), 0u);
    const std::string path = newQueue();
    int32_t q = open(path, kQueueOpenPut);
    // Both entries fail after their first chunk, "new", was well formed, that is, at a point where
    // a direct write would already have changed the member.
    putHeader(q, {{ENTRY_MDDB, 1}, {ENTRY_MDDB, 1}});
    // Entry A: its second message is lost after the open; entry B: its second chunk runs past the body.
    ASSERT_EQ(put(q, qmsg::kMddb, withSequence(id20('A'), 0), Body().i32(2).b), 0u);
    ASSERT_EQ(put(q, qmsg::kMddb, withSequence(id20('A'), 1), Body().memberHead(7, "KEEP").chunk("new").b), 0u);
    ASSERT_EQ(put(q, qmsg::kMddb, withSequence(id20('A'), 2), Body().chunk("lost").b), 0u);
    ASSERT_EQ(put(q, qmsg::kMddb, withSequence(id20('B'), 0), Body().i32(1).b), 0u);
    ASSERT_EQ(put(q, qmsg::kMddb, withSequence(id20('B'), 1),
                  Body().memberHead(7, "KEEP").chunk("new").i32(900).raw("short").b),
              0u);
    EXPECT_EQ(vxQueueClose(q, 0), 0u);
    PackageHandle* p = openOne(path);
    // substr counts from 1, so position 17 starts the four bytes of the sequence number. Only
    // entry A has a message of sequence 2, so entry B stays as it was put.
    loseStored(path, "msgtype = 100110 AND hex(substr(correl, 17)) = '00000002'");   // after the open
    // The library name is padded with blanks to eight characters. The length 4 with "KEEP" names
    // the member to write, while the length 0 in the next call leaves the name to the one stored
    // in the message, which is KEEP as well.
    EXPECT_EQ(ops_.retrieveMember(ops_.instance, entry(p, 0), "KLIB    ", 4, "KEEP"), PUB_E_QUEUE_MSG_81B);
    EXPECT_EQ(ops_.retrieveMember(ops_.instance, entry(p, 1), "KLIB    ", 0, ""), PUB_E_QUEUE_MSG_BAD);
    std::vector<std::string> records;
    ASSERT_EQ(data::readMember("KLIB", "KEEP", "MDDB", records), 0u);
    EXPECT_EQ(records, std::vector<std::string>{"old record"});
    // A member that did not exist is not left half-written either.
    EXPECT_EQ(ops_.retrieveMember(ops_.instance, entry(p, 0), "KLIB    ", 5, "FRESH"), PUB_E_QUEUE_MSG_81B);
    // The status is not fixed, it just must not be 0: no member FRESH may be found after the
    // failed write.
    EXPECT_NE(data::readMember("KLIB", "FRESH", "MDDB", records), 0u);
}

// Damaged, short, wrong-type and unsafe messages: one entry each, each answered by its status.
TEST_P(PiecesStoreTest, DamagedMessagesAnswerAStatus) {
    // One message of a case; its correlation id is made from the case's letter and this sequence
    // number when it is put.
    struct Msg {
        int32_t type, sequence;
        std::string body;
    };
    // A case is one entry of a single package. Its place in the list decides both its id letter
    // and the index it is fetched by, so a new case needs no numbering, but the order must be the
    // same in all the loops below.
    struct Case {
        const char* what;
        int32_t kind, version;
        std::vector<Msg> msgs;
        StatusCode status;
        const char* lost = nullptr;   // stored messages lost after the open (one missing before is left out there)
    };
    // Two pieces of this many messages add up to 4294967294, which is -2 in 32 bits. The wrapping
    // case states -2 as its totals, so a sum kept in 32 bits would agree with them and let the
    // layout through.
    const int32_t max = INT32_MAX;
    // A piece message of an HTML set (every message a layout counts is there: the layout is what fails).
    auto piece = [](int32_t sequence) { return Msg{qmsg::kHtmlBody, sequence, Body().i32(3).raw("<p>").b}; };
    Body okPiece = Body().piece(0, "");
    // Three absent pieces, which a layout holds behind its body items. With them in place a case
    // fails for the damage it names and not because its body ends too soon.
    const std::string noSingles = okPiece.b + okPiece.b + okPiece.b;
    // The damage is kept to one spot per case. Cutting the member head of "M" at 40 of its 112
    // bytes ends it right behind the three groups. The layout that does not add up states 2 body
    // messages while its one item claims 3. The text viewer has one good line, then a length of
    // 5000 with two bytes behind it. The version cases are one above the limit: 16 for members, 33
    // for HTML sets and 31 for viewers in the test before.
    const std::vector<Case> cases = {
        {"member head cut short", ENTRY_MDDB, 1,
         {{qmsg::kMddb, 0, Body().i32(1).b}, {qmsg::kMddb, 1, Body().memberHead(7, "M").b.substr(0, 40)}},
         PUB_E_QUEUE_MSG_BAD},
        {"member chunk of negative length", ENTRY_FDB, 1,
         {{qmsg::kFdb, 0, Body().i32(1).b}, {qmsg::kFdb, 1, Body().memberHead(9, "M").i32(-5).raw("abc").b}},
         PUB_E_QUEUE_MSG_BAD},
        {"stored member name climbs out", ENTRY_DMDB, 1,
         {{qmsg::kDmdb, 0, Body().i32(1).b}, {qmsg::kDmdb, 1, Body().memberHead(8, "../M").chunk("x").b}},
         PUB_E_QUEUE_UNSAFE_NAME},
        {"member count message of another type", ENTRY_MDDB, 1,
         {{qmsg::kTextFile, 0, Body().i32(1).b}, {qmsg::kMddb, 1, Body().memberHead(7, "M").chunk("x").b}},
         PUB_E_QUEUE_MSG_81B},
        {"member version above 15", ENTRY_VIEW, 16, {{qmsg::kView, 0, Body().i32(0).b}}, PUB_E_ENTRY_VERSION},
        {"layout counts that do not add up", ENTRY_HTML, 1,
         {{qmsg::kHtmlMeta, 0, Body().i32(3).i32(2).i32(1).i32(0).i32(0).piece(3, "a.html").raw(noSingles).b},
          piece(1), piece(2), piece(3)},
         PUB_E_QUEUE_MSG_BAD},
        {"layout counts that add up only by wrapping", ENTRY_HTML, 1,
         {{qmsg::kHtmlMeta, 0,
           Body().i32(-2).i32(-2).i32(2).i32(0).i32(0).piece(max, "a.html").piece(max, "b.html").raw(noSingles).b}},
         PUB_E_QUEUE_MSG_BAD},
        {"layout with more items than its body holds", ENTRY_HTML, 1,
         {{qmsg::kHtmlMeta, 0, Body().i32(1).i32(1).i32(1000000000).i32(0).i32(0).piece(1, "a.html").b}, piece(1)},
         PUB_E_QUEUE_MSG_BAD},
        {"layout piece name climbs out", ENTRY_HTML, 1,
         {{qmsg::kHtmlMeta, 0, Body().i32(1).i32(1).i32(1).i32(0).i32(0).piece(1, "../a.html").raw(noSingles).b},
          piece(1)},
         PUB_E_QUEUE_UNSAFE_NAME},
        {"layout of another type", ENTRY_HTML, 1, {{qmsg::kHtmlBody, 0, Body().i32(0).b}}, PUB_E_QUEUE_MSG_81B},
        {"HTML set version above 32", ENTRY_HTML, 33, {{qmsg::kHtmlMeta, 0, Body().i32(0).b}}, PUB_E_ENTRY_VERSION},
        {"viewer of an unknown kind", ENTRY_VIEWER, 30,
         {{qmsg::kViewer, 0, Body().i32(1).b}, {qmsg::kViewer, 1, Body().i32(14).i32(3).text("v").i32(0).b}},
         PUB_E_QUEUE_MSG_BAD},
        {"viewer head cut short", ENTRY_VIEWER, 30,
         {{qmsg::kViewer, 0, Body().i32(1).b}, {qmsg::kViewer, 1, Body().i32(14).i32(2).i32(90).raw("v").b}},
         PUB_E_QUEUE_MSG_BAD},
        {"text viewer line past the body", ENTRY_VIEWER, 30,
         {{qmsg::kViewer, 0, Body().i32(1).b},
          {qmsg::kViewer, 1, Body().i32(14).i32(2).text("v.txt").i32(80).text("ok").i32(5000).raw("ab").b}},
         PUB_E_QUEUE_MSG_BAD},
        {"viewer without data messages", ENTRY_VIEWER, 30, {{qmsg::kViewer, 0, Body().i32(0).b}}, PUB_E_QUEUE_MSG_BAD},
        {"text viewer message missing", ENTRY_VIEWER, 30,
         {{qmsg::kViewer, 0, Body().i32(2).b},
          {qmsg::kViewer, 1, Body().i32(14).i32(2).text("v.txt").i32(80).b},
          {qmsg::kViewer, 2, Body().text("gone").b}},
         PUB_E_QUEUE_MSG_81B, "msgtype = 100117 AND hex(substr(correl, 17)) = '00000002'"},
    };
    ASSERT_EQ(data::assignLibrary("DLIB", dir_ + "/dlib"), 0u);
    const std::string path = newQueue();
    int32_t q = open(path, kQueueOpenPut);
    std::vector<std::pair<int32_t, int32_t>> kinds;
    for (const Case& c : cases) kinds.emplace_back(c.kind, c.version);
    putHeader(q, kinds);
    // Must start and advance as in putHeader, one letter per case whatever its number of messages.
    char fill = 'A';
    for (const Case& c : cases) {
        for (const Msg& m : c.msgs) ASSERT_EQ(put(q, m.type, withSequence(id20(fill), m.sequence), m.body), 0u);
        ++fill;
    }
    EXPECT_EQ(vxQueueClose(q, 0), 0u);
    // Every case must still be complete at this point. An entry left out by the open would shift
    // the index of those behind it, and each would be checked against its neighbour's status.
    PackageHandle* p = openOne(path);
    // The one condition in use asks for viewer messages of sequence 2, which no other case has, so
    // a loss does not touch its neighbours.
    for (const Case& c : cases)
        if (c.lost) loseStored(path, c.lost);
    const std::string target = (fs::path(dir_) / "viewer-out.txt").string();
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackageEntry* e = entry(p, k++);
        ASSERT_NE(e, nullptr);
        EntryReaderOps r{};
        void* reader = nullptr;
        StatusCode st = 0;
        // The kind picks the call: HTML sets are refused when their layout is read at the open of
        // the reader, viewers when they are retrieved. All other kinds are members and go to DLIB
        // under the name stored in their message, which is how "../M" gets as far as the name
        // check.
        if (c.kind == ENTRY_HTML) st = ops_.openEntryReader(ops_.instance, e, &r, &reader);
        else if (c.kind == ENTRY_VIEWER)
            st = ops_.retrieveViewer(ops_.instance, e, &r, static_cast<int32_t>(target.size()), target.data(),
                                     kTargetPath, &reader);
        else st = ops_.retrieveMember(ops_.instance, e, "DLIB    ", 0, "");
        EXPECT_EQ(st, c.status);
        // No failed call may leave a reader behind, since nothing here would close it.
        EXPECT_EQ(reader, nullptr);
    }
    // The cut head names no member that may remain: after all cases the library must hold no MDDB
    // member.
    EXPECT_TRUE(data::listMembers("DLIB", "MDDB").empty());
    EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "M.dmdb"));
}

// Bodies of a big-endian sender: the package's converter turns member, layout, piece and
// text-viewer bodies into this machine's form before they are read.
TEST_P(PiecesStoreTest, BodiesOfAnotherByteOrderAreConvertedByTheirPrograms) {
    // Works in two steps. The package is opened over messages in this machine's order, then the
    // entries' messages are replaced by big-endian ones and a converter is set by hand, so the
    // later reads alone meet the foreign form.
    const std::string path = newQueue();
    int32_t q = open(path, kQueueOpenPut);
    putHeader(q, {{ENTRY_MDDB, 1}, {ENTRY_HTML, 32}, {ENTRY_VIEWER, 30}});
    const std::string records[] = {"first record", std::string(1024, 'm')};
    // The open counts each entry's messages in the form the queue says they are in (this
    // machine's): they are there in that form for the open, and in the sender's after it.
    auto putEntries = [&](bool big) {
        // A fresh Body for each message: the helpers append to the same string, so a shared one
        // would carry the previous message along.
        auto be = [big] { return Body{big, {}}; };
        ASSERT_EQ(put(q, qmsg::kMddb, withSequence(id20('A'), 0), be().i32(2).b), 0u);
        ASSERT_EQ(put(q, qmsg::kMddb, withSequence(id20('A'), 1), be().memberHead(7, "BEMEM").chunk(records[0]).b), 0u);
        ASSERT_EQ(put(q, qmsg::kMddb, withSequence(id20('A'), 2), be().chunk(records[1]).b), 0u);
        // An HTML set of version 32: one body over two messages, one frameset piece with its MIME type.
        Body layout = be().i32(3).i32(2).i32(1).i32(1).i32(1).piece(2, "b.html", "u.html").text("");
        // The three absent single pieces. Version 32 has a MIME text behind every piece, empty
        // ones included; without it the reader would take the next piece's fields from the wrong
        // place.
        for (int s = 0; s < 3; ++s) layout.piece(0, "").text("");
        layout.piece(1, "f.css").text("text/css");
        ASSERT_EQ(put(q, qmsg::kHtmlMeta, withSequence(id20('B'), 0), layout.b), 0u);
        ASSERT_EQ(put(q, qmsg::kHtmlBody, withSequence(id20('B'), 1), be().i32(3).raw("<p>one").b), 0u);
        // Only the first message of a piece starts with a number. The later ones are text from the
        // first byte on, and so need a conversion of their own.
        ASSERT_EQ(put(q, qmsg::kHtmlBody, withSequence(id20('B'), 2), be().raw(" two</p>").b), 0u);
        ASSERT_EQ(put(q, qmsg::kHtmlFrameset, withSequence(id20('B'), 3), be().i32(3).raw("p{}").b), 0u);
        ASSERT_EQ(put(q, qmsg::kViewer, withSequence(id20('C'), 0), be().i32(2).b), 0u);
        ASSERT_EQ(put(q, qmsg::kViewer, withSequence(id20('C'), 1),
                      be().i32(14).i32(VIEWER_TEXT).text("v.txt").i32(80).text("line one").text("line two").b),
                  0u);
        // A later message of a text viewer has no head, just counted lines, whose counts must be
        // converted here too.
        ASSERT_EQ(put(q, qmsg::kViewer, withSequence(id20('C'), 2), be().text("line three").b), 0u);
    };
    putEntries(false);
    EXPECT_EQ(vxQueueClose(q, 0), 0u);

    PackageHandle* p = openOne(path);
    ASSERT_NE(p, nullptr);
    // Removes the native entry messages but leaves the package p open. Without this, both copies
    // would stand under the same correlation ids.
    loseStored(path, "msgtype NOT IN (100100, 100200)");
    q = open(path, kQueueOpenPut);
    putEntries(true);
    EXPECT_EQ(vxQueueClose(q, 0), 0u);
    // The messages were in native form at the open, so the converter is put in by hand, before the
    // first read.
    auto* qp = asQueuePackage(p);
    ASSERT_EQ(mgConverterCreate(static_cast<MsgGetInstance*>(ops_.instance), SenderForm{{2, 0, 0}}, &qp->converter), 0u);
    // Marks the package as the converter's owner; the test itself does not free it.
    qp->ownsConverter = 1;

    ASSERT_EQ(data::assignLibrary("CLIB", dir_ + "/clib"), 0u);
    ASSERT_EQ(ops_.retrieveMember(ops_.instance, entry(p, 0), "CLIB    ", 0, ""), 0u);
    std::vector<std::string> back;
    ASSERT_EQ(data::readMember("CLIB", "BEMEM", "MDDB", back), 0u);
    EXPECT_EQ(back, std::vector<std::string>(std::begin(records), std::end(records)));

    PackageEntry* html = entry(p, 1);
    EntryReaderOps r{};
    void* reader = nullptr;
    ASSERT_EQ(ops_.openEntryReader(ops_.instance, html, &r, &reader), 0u);
    EXPECT_EQ(std::string(html->area.html.bodies[0]->url), "u.html");
    ASSERT_EQ(html->area.html.framesetCount, 1);
    EXPECT_EQ(std::string(html->area.html.framesets[0]->mimeType), "text/css");
    // The two messages of the body come back joined, without the number that starts the first one.
    EXPECT_EQ(drain(html, reader, r, HTML_PIECE_BODY, 0), "<p>one two</p>");
    EXPECT_EQ(drain(html, reader, r, HTML_PIECE_FRAMESET, 0), "p{}");
    EXPECT_EQ(r.close(reader), 0u);

    const std::string target = (fs::path(dir_) / "v.txt").string();
    // Cleared because it still holds the closed HTML reader, and the check below expects null.
    reader = nullptr;
    // With a target path the text viewer is written to that file within this call, and no reader
    // is handed back.
    ASSERT_EQ(ops_.retrieveViewer(ops_.instance, entry(p, 2), &r, static_cast<int32_t>(target.size()), target.data(),
                                  kTargetPath, &reader),
              0u);
    EXPECT_EQ(reader, nullptr);
    // Each counted line becomes its text and a newline, with no trace of where one message ended
    // and the next began.
    EXPECT_EQ(readFile(target), "line one\nline two\nline three\n");
}

// Every message of a published package rewritten as a big-endian Latin-1 sender would have put
// it, each body through its program run in reverse.
class BigEndianLatin1Sender {
public:
    // Keeps the allocator because run() needs it for each buffer and the destructor for the
    // converter. The instance must therefore outlive this object, as it does when the sender is
    // local to a test and TearDown ends the instance.
    explicit BigEndianLatin1Sender(MsgGetInstance* inst) : a_(inst->allocator) {
        EXPECT_EQ(mgConverterCreate(inst, SenderForm{{2, kEncodingLatin1, 0}}, &c_), 0u);
    }
    ~BigEndianLatin1Sender() { mgConverterFree(a_, c_); }
    // Picks the program by message type and sequence number, the same division the reader has to
    // make on the way back. The body comes in native form, so fields can be read from it directly
    // before it is converted.
    std::optional<std::string> operator()(double type, const std::string& correl, const std::string& body) {
        const auto t = static_cast<int32_t>(type);
        if (t == qmsg::kPackageEnd) return std::nullopt;
        if (t == qmsg::kPackageHeader) {
            qmsg::PackageHeader h;
            EXPECT_EQ(qmsg::readHeader(bytes(body), false, h), 0u);
            // The header's abstract is a view into body, so its address gives an offset: end lies
            // just past the NUL that closes it. The header is then converted in three parts: up to
            // end, the 8 bytes of two counts, and the list of entries.
            const size_t end = static_cast<size_t>(h.abstract.data() + h.abstract.size() + 1 - body.data());
            return run(mgconv::kHeaderFixed, body.substr(0, end)) + run(mgconv::kTwoCounts, body.substr(end, 8)) +
                   run(mgconv::kEntryList, body.substr(end + 8));
        }
        // The correlation id comes without its trailing NULs: sequence 0 leaves it short.
        const int32_t seq = correl.size() >= 20 ? qmsg::sequenceOf(reinterpret_cast<const uint8_t*>(correl.data())) : 0;
        // The 16 bytes without the sequence number, the same for every message of an entry, serve
        // as the key under which a viewer's kind is remembered.
        const std::string id = correl.substr(0, 16);
        // Must come before the test for sequence 0: a layout is itself the message of sequence 0,
        // but holds far more than one count.
        if (t == qmsg::kHtmlMeta) return run(mgconv::kLayout32, body);
        if (seq == 0) return run(mgconv::kOneCount, body);
        switch (t) {
        // The first data message has the member's head in front of its chunks, the later ones have
        // chunks alone.
        case qmsg::kMddb:
        case qmsg::kView: return run(seq == 1 ? mgconv::kMemberFirst : mgconv::kMemberLater, body);
        // Fits the set published below: the first body takes messages 1 to 3, so 2 and 3 are
        // continuations and 4 starts the second body. A first body of another length may need
        // other numbers here.
        case qmsg::kHtmlBody: return run(seq == 2 || seq == 3 ? mgconv::kPieceLater : mgconv::kPieceFirst, body);
        case qmsg::kHtmlFrame:
        // Frame and frameset pieces are a few bytes in the test below and take one message each,
        // so no later form is needed.
        case qmsg::kHtmlFrameset: return run(mgconv::kPieceFirst, body);
        case qmsg::kViewer:
            if (seq == 1) {
                int32_t kind = 0;
                // The kind is the second number of the head, at offset 4. Later messages do not
                // repeat it, so it is kept by id, and a viewer's message 1 has to be converted
                // before those that follow.
                std::memcpy(&kind, body.data() + 4, 4);
                textViewers_[id] = kind == VIEWER_TEXT;
                return run(kind == VIEWER_TEXT ? mgconv::kTextViewerFirst : mgconv::kHtmlViewerFirst, body);
            }
            // A later HTML viewer message is passed on as it is. An id not seen before counts as
            // not a text viewer, since the map then adds false.
            return textViewers_[id] ? run(mgconv::kTextLater, body) : body;
        // A type that has no program here fails the test instead of slipping through in native
        // form.
        default: ADD_FAILURE() << "unexpected message type " << t; return std::nullopt;
        }
    }

private:
    // A view, not a copy: the string must live as long as the span, and the header's abstract
    // points into that same string.
    static std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
    std::string run(const uint32_t* program, std::string_view in) {
        ConvBuffer out(a_);
        EXPECT_EQ(mgConvertToSender(c_, program, bytes(in), out), 0u);
        // Copied out because the buffer ends with this call.
        return std::string(reinterpret_cast<const char*>(out.data().data()), out.data().size());
    }
    HostAllocator* a_;
    MsgConverter* c_ = nullptr;
    std::map<std::string, bool> textViewers_;
};

TEST_P(PiecesStoreTest, MembersHtmlSetsAndViewersOfABigEndianLatin1SenderComeBackIdentically) {
    // 13 characters, but 16 bytes in UTF-8 and 13 in Latin-1, so lengths change in the conversion
    // and not just bytes. The literals are split because a hex escape takes every hex digit that
    // follows: "\xC3\xA7a" would run on into the 'a'.
    const std::string accents = "\xC3\xA7" "a na\xC3\xAF" "ve \xC3\x9C" "ber";   // all in Latin-1
    ASSERT_EQ(data::assignLibrary("SLIB", dir_ + "/slib"), 0u);
    // The last record needs its explicit length, as the string would otherwise end at its first
    // byte, a NUL. It also shows that binary records come back untouched.
    const std::vector<std::string> cube{"cube " + accents, std::string(1024, 'c'), std::string("\0\1\2", 3)};
    const std::vector<std::string> view{std::string("QRYVIEW ") + std::string(56, '\x05'), "select " + accents};
    ASSERT_EQ(data::writeMember("SLIB", "CUBE", "MDDB", cube), 0u);
    ASSERT_EQ(data::writeMember("SLIB", "VQ", "VIEW", view), 0u);
    // 70016 bytes with the accents, so three messages. The sender's choice of program for HTML
    // body messages depends on this.
    std::string first(70000, 'x');
    first += accents;
    const std::string textViewer = accents + "\n" + lines(2000, 30) + accents + "\n";
    PackageSpec pkg;
    // The order in which entries are added here gives the indexes used below: cube 0, view 1, HTML
    // set 2, HTML viewer 3, text viewer 4.
    for (auto [kind, member] : {std::pair{ENTRY_MDDB, "CUBE"}, std::pair{ENTRY_VIEW, "VQ"}}) {
        EntrySpec m;
        m.kind = kind;
        m.libref = "SLIB";
        m.member = member;
        pkg.entries.push_back(m);
    }
    EntrySpec html;
    html.kind = ENTRY_HTML;
    html.html().bodies = {HtmlPieceSpec{source("b\xC3\xA9one.html", first)}, HtmlPieceSpec{source("two.html", "two")}};
    html.html().bodies[0].url = "u/" + accents;
    html.html().frame = HtmlPieceSpec{source("frame.html", "frame")};
    html.html().framesets = {HtmlPieceSpec{source("s.css", "p{}")}};
    html.html().framesets[0].mimeType = "text/css";
    pkg.entries.push_back(html);
    EntrySpec viewer;
    viewer.kind = ENTRY_VIEWER;
    viewer.viewerKind = VIEWER_HTML;
    viewer.path = source("v\xC3\xA9.html", first);
    pkg.entries.push_back(viewer);
    // The same spec is changed and added again; the vector holds its own copy of the HTML viewer,
    // which stays as it was.
    viewer.viewerKind = VIEWER_TEXT;
    viewer.path = source("v.txt", textViewer);
    pkg.entries.push_back(viewer);
    const std::string path = newQueue(false, qelqueue::kDefaultMaxLength, true);
    publish(path, pkg);
    BigEndianLatin1Sender sender(static_cast<MsgGetInstance*>(ops_.instance));
    // The lower bound makes sure that the rewrite reached the package's messages; with few or none
    // rewritten, the reads below would prove little.
    ASSERT_GT(rewriteMessages(path, qelqueue::Representation{2, kEncodingLatin1, 0},
                              [&](double t, const std::string& c, const std::string& b) { return sender(t, c, b); }),
              15);

    PackageHandle* p = openOne(path);
    ASSERT_NE(p, nullptr);
    // Here the open itself must have made the converter, from the representation the messages now
    // state. The test before had to set it by hand.
    ASSERT_NE(asQueuePackage(p)->converter, nullptr);
    ASSERT_EQ(data::assignLibrary("BACK", dir_ + "/back"), 0u);
    std::vector<std::string> records;
    ASSERT_EQ(ops_.retrieveMember(ops_.instance, entry(p, 0), "BACK    ", 0, ""), 0u);
    ASSERT_EQ(data::readMember("BACK", "CUBE", "MDDB", records), 0u);
    EXPECT_EQ(records, cube);
    ASSERT_EQ(ops_.retrieveMember(ops_.instance, entry(p, 1), "BACK    ", 0, ""), 0u);
    ASSERT_EQ(data::readMember("BACK", "VQ", "VIEW", records), 0u);
    EXPECT_EQ(records, view);

    PackageEntry* e = entry(p, 2);
    EntryReaderOps r{};
    void* reader = nullptr;
    ASSERT_EQ(ops_.openEntryReader(ops_.instance, e, &r, &reader), 0u);
    // Names and URLs have to return to UTF-8 in the public entry, not just the contents of the
    // pieces.
    EXPECT_EQ(std::string(e->area.html.bodies[0]->name), "b\xC3\xA9one.html");
    EXPECT_EQ(std::string(e->area.html.bodies[0]->url), "u/" + accents);
    ASSERT_EQ(e->area.html.framesetCount, 1);
    EXPECT_EQ(std::string(e->area.html.framesets[0]->mimeType), "text/css");
    // The accents stand at the very end, in the last of the three messages, so this also checks
    // that continuation messages are converted.
    EXPECT_EQ(drain(e, reader, r, HTML_PIECE_BODY, 0), first);
    EXPECT_EQ(drain(e, reader, r, HTML_PIECE_BODY, 1), "two");
    EXPECT_EQ(drain(e, reader, r, HTML_PIECE_FRAME, 0), "frame");
    EXPECT_EQ(drain(e, reader, r, HTML_PIECE_FRAMESET, 0), "p{}");
    EXPECT_EQ(r.close(reader), 0u);

    e = entry(p, 3);
    ASSERT_EQ(ops_.retrieveViewer(ops_.instance, e, &r, 0, "", kTargetPath, &reader), 0u);
    EXPECT_EQ(std::string(e->area.viewer.fileref), "v\xC3\xA9.html");
    std::string htmlViewer;
    for (;;) {
        int32_t n = 0;
        const void* dp = nullptr;
        // Stops at any status, so an error would end the loop as well; the comparison below then
        // finds the text too short.
        if (r.readViewer(ops_.instance, e, reader, &n, &dp)) break;
        htmlViewer.append(static_cast<const char*>(dp), static_cast<size_t>(n));
    }
    EXPECT_EQ(htmlViewer, first);
    EXPECT_EQ(r.close(reader), 0u);
    const std::string target = (fs::path(dir_) / "v-back.txt").string();
    ASSERT_EQ(ops_.retrieveViewer(ops_.instance, entry(p, 4), &r, static_cast<int32_t>(target.size()), target.data(),
                                  kTargetPath, &reader),
              0u);
    // The accents open the first line and make up the last, so lines from both the first and the
    // final message are checked.
    EXPECT_EQ(readFile(target), textViewer);
}

INSTANTIATE_TEST_SUITE_P(Store, PiecesStoreTest, ::testing::Values(Backend::Store), backendName);

}  // namespace
