// Where the search for the end record stops: an earlier archive's end record whose comment ends
// exactly where a later record begins is a rival, not a stub (the two records' readers differ:
// 7-Zip reads the first archive, bsdtar, unzip and Python the second), so the file is refused
// naming both; a comment followed by zeros far beyond the searched 64 KiB is still found, and
// zeros after it earn no note. bsdtar reads those the same (unzip and Python's zipfile stop at
// 64 KiB of zeros).
#include <functional>
#include "host/core/host.h"
#include "tests/archive/archive_test_support.h"
#include "tests/archive/crafted_zip.h"

using namespace archtest;

namespace {

std::string otherZip() {
    std::vector<CraftMember> m(1);
    m[0] = {"other.txt", "another archive\n", "", 0, 0, false, ""};
    return craftZip(m);
}

// The two members' archive with `comment` as its comment.
std::string commented(const std::string& comment) {
    CraftLayout l;
    std::string z = twoMembers(&l);
    setLe(z, l.end + 20, comment.size(), 2);
    return z + comment;
}

// The two members' archive whose comment holds another zip up to that zip's end record, which
// follows the comment: the earlier record's comment ends where the later record begins.
std::string commentEndsAtTheLaterRecord() {
    const std::string other = otherZip();
    return commented(other.substr(0, other.size() - 22)) + other.substr(other.size() - 22);
}

}  // namespace

class EndRecordSearchTest : public EngineTest {
protected:
    struct Read {
        StatusCode open = 0;
        std::string message, contents;   // the members' bytes, one after another
        int notes = 0;   // of bytes after the end record
    };
    Read readAll(const std::string& bytes) {
        const std::string path = dir_ + "/search.zip";
        std::ofstream(path, std::ios::binary) << bytes;
        const size_t before = qelhost::issuedStatuses().size();
        Read r;
        ArchiveHandle* a = openRead(path, &r.open);
        if (!a) {
            r.message = qelhost::statusText(r.open);
            return r;
        }
        ArchiveMember* m = nullptr;
        while (engine_->nextMember(a, &m) == 0 && m) {
            std::vector<char> buf(1 << 16);
            for (int64_t n = static_cast<int64_t>(buf.size()); engine_->readBytes(m, buf.data(), &n) == 0;
                 n = static_cast<int64_t>(buf.size()))
                r.contents.append(buf.data(), static_cast<size_t>(n));
            engine_->closeMember(m);
        }
        engine_->closeArchive(a);
        const auto& issued = qelhost::issuedStatuses();
        for (size_t k = before; k < issued.size(); ++k) r.notes += issued[k].code == ARC_N_TRAILING_BYTES;
        return r;
    }
    // What bsdtar reads of the same bytes: the members' contents, one after another.
    std::string bsdtarReads() { return run("bsdtar -xOf " + dir_ + "/search.zip").output; }
};

TEST_F(EndRecordSearchTest, TheSearchStopsWhereTheArchiveSays) {
    const std::string zeros(200 * 1024, '\0');
    struct Case {
        const char* what;
        std::function<std::string()> make;
        std::string contents;   // of the members read, one after another; empty: refused
    } cases[] = {
        {"an earlier end record whose comment ends exactly where the archive's own begins", commentEndsAtTheLaterRecord,
         ""},
        {"a comment, then zeros beyond 64 KiB", [&] { return commented("the archive's comment") + zeros; },
         "first\nsecond\n"},
        {"a longest comment, then zeros beyond 64 KiB", [&] { return commented(std::string(0xffff, 'c')) + zeros; },
         "first\nsecond\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Read r = readAll(c.make());
        if (c.contents.empty()) {
            EXPECT_TRUE(statusIs(r.open, ARC_E_BAD_ARCHIVE)) << r.message;
            EXPECT_NE(r.message.find("it has 2 end records that could each be its own"), std::string::npos) << r.message;
            EXPECT_NE(r.message.find("lies in bytes after the archive the other ends"), std::string::npos) << r.message;
            continue;
        }
        ASSERT_EQ(r.open, 0u) << r.message;
        EXPECT_EQ(r.contents, c.contents);
        EXPECT_EQ(bsdtarReads(), c.contents);
        EXPECT_EQ(r.notes, 0) << "only zeros, or nothing, follow the archive's end record";
    }
}
