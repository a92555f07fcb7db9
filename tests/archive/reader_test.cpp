// Reading archives damaged one field at a time: each gives its status at the step where the
// damage shows (open, member, data) and nothing crashes.
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <functional>
#include "tests/archive/archive_test_support.h"
#include "tests/archive/crafted_zip.h"

using namespace archtest;

namespace {

// Reads unusual, damaged and very large archives through the engine and compares the status of
// each step with the expected one. For the damage tables, craftZip builds an intact archive and
// notes where its headers lie, a small function overwrites bytes at those offsets, and readBytes
// writes the result to disk for readAll to open, list and read. The offsets describe the archive
// before the damage, so an edit that moves bytes makes the later ones stale. The remaining tests
// take archives from the engine's own writer, Python, zip, or headers put together by hand.
std::string lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + " of the text member\n";
    return s;
}

// The damage cases depend on these exact values. Both names have 5 bytes, so what follows a name
// starts at 30 + 5 in a local header and 46 + 5 in a central one. The comment has 16 bytes, which
// one case turns into an extra field, and the stored member has 300 bytes, which others declare as
// 310 or 290.
std::vector<CraftMember> sampleCraftMembers() {
    std::vector<CraftMember> m(2);
    m[0].name = "a.txt";
    m[0].data = lines(200);
    m[0].comment = "__type__=txtfile";
    m[1].name = "b.bin";
    m[1].data = std::string(300, 'b');
    m[1].method = 0;
    return m;
}

// Compressed payload of member i (after its local header).
size_t payloadAt(const std::string& zip, const CraftLayout& l, size_t i) {
    // The bytes go through uint8_t first, since a plain char may be signed and a value such as
    // 0xff would otherwise spread its sign over the high byte.
    auto le16 = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8); };
    // The fixed part of a local header takes 30 bytes, with the name length at 26 and the extra
    // length at 28. A 5-byte name without an extra field puts the data at the header's start plus
    // 35.
    return l.local[i] + 30 + le16(l.local[i] + 26) + le16(l.local[i] + 28);
}

// A 32-bit (or 16-bit) field of member i in both its headers.
void setBoth(std::string& zip, const CraftLayout& l, size_t i, size_t localAt, size_t centralAt, uint64_t v, int bytes = 4) {
    // Changing both headers alike keeps them in agreement, so the archive is not refused for a
    // mismatch and the damage itself is what gets tested. The central position is two more than
    // the local one in these calls, for example 14 and 16 for the CRC.
    setLe(zip, l.local[i] + localAt, v, bytes);
    setLe(zip, l.central[i] + centralAt, v, bytes);
}

// Zero means that the step did not fail. The normal end of data is not recorded as a status, so an
// intact archive gives three zeros.
struct Outcome {
    StatusCode open = 0, member = 0, data = 0;
    bool operator==(const Outcome& o) const { return open == o.open && member == o.member && data == o.data; }
};

// Lets a failed comparison print the three statuses instead of raw bytes. It goes back to decimal
// at the end so that whatever is printed next is not in hex.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << std::hex << "open=" << o.open << " member=" << o.member << " data=" << o.data << std::dec;
}

}  // namespace

class ArchiveReaderTest : public EngineTest {
protected:
    // Opens the archive, lists every member and reads each to its end; the first failure of
    // each step is kept.
    Outcome readAll(const std::string& path) {
        Outcome o;
        ArchiveHandle* a = openRead(path, &o.open);
        // Without a handle there is nothing to list or close, and the other two statuses stay
        // zero.
        if (!a) return o;
        for (;;) {
            ArchiveMember* m = nullptr;
            StatusCode st = engine_->nextMember(a, &m);
            if (st == VX_S_END_OF_DATA) break;
            if (st) {
                if (!o.member) o.member = st;
                // the listing does not go past a refused member
                break;
            }
            ArchiveMemberInfo info{};
            // Information must be available even for a member whose data will turn out to be
            // unreadable.
            EXPECT_EQ(engine_->getMemberInfo(m, &info), 0u);
            char buf[4096];
            // The limit of 10000 reads of up to 4096 bytes, about 40 MB, keeps a reader that does
            // not reach the end from hanging the test. The sample members need only a few rounds.
            for (int i = 0; i < 10000; ++i) {
                // The count is the room on the way in and the bytes delivered on the way out, so
                // it must be reset before each call.
                int64_t n = sizeof buf;
                st = engine_->readBytes(m, buf, &n);
                if (st) break;
            }
            // A failure in one member's data does not end the listing; later members are still
            // read, but the first status stays.
            if (st != VX_S_END_OF_DATA && !o.data) o.data = st;
            engine_->closeMember(m);
        }
        engine_->closeArchive(a);
        return o;
    }
    // Cases that pass the same name overwrite one another's file, which is fine as each is read at
    // once.
    Outcome readBytes(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name + ".qpk";
        writeFile(path, bytes);
        return readAll(path);
    }
};

TEST_F(ArchiveReaderTest, DamagedArchivesGiveTheirStatusAtTheRightStep) {
    using Damage = std::function<void(std::string&, const CraftLayout&)>;
    // Four results besides success: refused on opening, listed but not readable, failing while the
    // data is read, and a stored member refused for its structure when its data is wanted.
    const Outcome ok{};
    const Outcome badOpen{ARC_E_BAD_ARCHIVE, 0, 0};
    const Outcome unreadable{0, 0, ARC_E_MEMBER_UNREADABLE};
    const Outcome badData{0, 0, ARC_E_DATA};
    const Outcome badStored{0, 0, ARC_E_BAD_ARCHIVE};
    struct Case {
        const char* what;
        Damage damage;
        Outcome want;
    };
    // Offsets added to l.end fall in the end record: 4 is the disk number, 8 and 10 the two entry
    // counts, 16 the directory's offset and 20 the comment length. In a central header 28, 30 and
    // 32 are the lengths of name, extra field and comment, 42 is the local header's offset, and
    // the name begins at 46. A last argument of 2 to setLe or setBoth marks a 16-bit field;
    // writing 4 bytes there would spill into the next one.
    const std::vector<Case> cases = {
        {"intact", [](std::string&, const CraftLayout&) {}, ok},
        {"directory cut short",
         [](std::string& z, const CraftLayout& l) { z = z.substr(0, l.central[1] + 10) + z.substr(l.end); }, badOpen},
        {"one entry more than the directory holds",
         [](std::string& z, const CraftLayout& l) { setLe(z, l.end + 8, 3, 2), setLe(z, l.end + 10, 3, 2); }, badOpen},
        {"directory offset past the end",
         [](std::string& z, const CraftLayout& l) { setLe(z, l.end + 16, z.size() + 100, 4); }, badOpen},
        {"local header offset past the end",
         [](std::string& z, const CraftLayout& l) { setLe(z, l.central[1] + 42, 1u << 30, 4); }, badOpen},
        {"local name differs from the central one", [](std::string& z, const CraftLayout& l) { z[l.local[0] + 30] = 'A'; },
         badOpen},
        {"local method differs", [](std::string& z, const CraftLayout& l) { setLe(z, l.local[0] + 8, 0, 2); }, badOpen},
        {"bad CRC", [](std::string& z, const CraftLayout& l) { setBoth(z, l, 0, 14, 16, 0x12345678); }, badData},
        {"bad CRC of a stored member", [](std::string& z, const CraftLayout& l) { setBoth(z, l, 1, 14, 16, 1); }, badData},
        {"deflate garbage",
         [](std::string& z, const CraftLayout& l) {
             // The low three bits of 0xff announce a last block of type 3, which deflate reserves,
             // so decoding fails at the very start. The headers are untouched, so the archive
             // still opens.
             for (size_t i = payloadAt(z, l, 0); i < payloadAt(z, l, 0) + 40; ++i) z[i] = '\xff';
         },
         badData},
        {"declared size longer than the deflated data",
         [](std::string& z, const CraftLayout& l) { setBoth(z, l, 0, 22, 24, lines(200).size() + 10); }, badData},
        {"declared size shorter than the deflated data",
         [](std::string& z, const CraftLayout& l) { setBoth(z, l, 0, 22, 24, lines(200).size() - 10); }, badData},
        // A stored member whose two sizes differ is refused when its data is opened.
        {"declared size longer than the stored data",
         [](std::string& z, const CraftLayout& l) { setBoth(z, l, 1, 22, 24, 310); }, badStored},
        {"declared size shorter than the stored data",
         [](std::string& z, const CraftLayout& l) { setBoth(z, l, 1, 22, 24, 290); }, badStored},
        {"Zip64 sizes without their field",
         [](std::string& z, const CraftLayout& l) {
             // All ones in a 32-bit size say that the real value is in the Zip64 extra field,
             // which this member does not have.
             setBoth(z, l, 1, 18, 20, 0xffffffffu);
             setBoth(z, l, 1, 22, 24, 0xffffffffu);
         },
         badOpen},
        {"member data running into the directory",
         [](std::string& z, const CraftLayout& l) { setBoth(z, l, 1, 18, 20, 5000); }, badOpen},
        {"overlapping members: two entries on one local header",
         [](std::string& z, const CraftLayout& l) { setLe(z, l.central[1] + 42, l.local[0], 4); }, badOpen},
        {"local header inside the previous member's data",
         [](std::string& z, const CraftLayout& l) { setLe(z, l.central[1] + 42, l.local[0] + 40, 4); }, badOpen},
        {"archive comment length past the end", [](std::string& z, const CraftLayout& l) { setLe(z, l.end + 20, 10, 2); },
         badOpen},
        // Read past as other readers read past them (with a note).
        {"bytes after the end record", [](std::string& z, const CraftLayout&) { z += "trailing"; }, ok},
        {"member comment length past the directory",
         [](std::string& z, const CraftLayout& l) { setLe(z, l.central[1] + 32, 200, 2); }, badOpen},
        {"central name length past the directory",
         [](std::string& z, const CraftLayout& l) { setLe(z, l.central[1] + 28, 300, 2); }, badOpen},
        // Listed, and refused (by name and reason) when read.
        {"encrypted member", [](std::string& z, const CraftLayout& l) { setBoth(z, l, 0, 6, 8, 1, 2); }, unreadable},
        {"unknown compression method", [](std::string& z, const CraftLayout& l) { setBoth(z, l, 0, 8, 10, 77, 2); },
         unreadable},
        {"AES method without its field", [](std::string& z, const CraftLayout& l) { setBoth(z, l, 0, 8, 10, 99, 2); },
         badOpen},
        {"UTF-8 flag on a name that is not UTF-8",
         [](std::string& z, const CraftLayout& l) {
             // Bit 11 of the flags declares the name to be UTF-8, and only then are its bytes held
             // to that encoding.
             setBoth(z, l, 0, 6, 8, 0x800, 2);
             // 0xe9 opens a three-byte sequence, but a dot follows it. The byte is changed in both
             // names so that a difference between them is not what gets refused.
             z[l.local[0] + 30] = z[l.central[0] + 46] = '\xe9';
         },
         badOpen},
        // Control characters are a name's own with the flag as without it.
        {"UTF-8 flag on a name with a control character",
         [](std::string& z, const CraftLayout& l) {
             setBoth(z, l, 0, 6, 8, 0x800, 2);
             // 0x01 is a valid one-byte UTF-8 character, so the encoding check has nothing to
             // object to.
             z[l.local[0] + 30] = z[l.central[0] + 46] = '\x01';
         },
         ok},
        {"UTF-8 flag on a cut UTF-8 sequence",
         [](std::string& z, const CraftLayout& l) {
             setBoth(z, l, 0, 6, 8, 0x800, 2);
             // This is the last of the name's five bytes, and 0xc3 needs one more after it.
             z[l.local[0] + 34] = z[l.central[0] + 50] = '\xc3';
         },
         badOpen},
        {"UTF-8 flag on UTF-8 text",
         [](std::string& z, const CraftLayout& l) {
             setBoth(z, l, 0, 6, 8, 0x800, 2);
             // 0xc3 0xa9 is one complete two-byte character. It replaces two letters, so the name
             // keeps its length of 5 and nothing else has to move.
             z[l.local[0] + 33] = z[l.central[0] + 49] = '\xc3';
             z[l.local[0] + 34] = z[l.central[0] + 50] = '\xa9';
         },
         ok},
        {"central extra field longer than its room",
         [](std::string& z, const CraftLayout& l) {
             // the comment's bytes become an extra field that claims more than there is
             setLe(z, l.central[0] + 30, 16, 2);
             // The 16 bytes are moved from the comment length to the extra length, so the entry's
             // total stays the same and the next one is still found where it was.
             setLe(z, l.central[0] + 32, 0, 2);
             setLe(z, l.central[0] + 46 + 5, 0x5145, 2);
             // Of the 16 bytes, 4 go to the field's own id and length, leaving 12 where 200 are
             // claimed.
             setLe(z, l.central[0] + 46 + 7, 200, 2);
         },
         badOpen},
        {"multi-disk end record", [](std::string& z, const CraftLayout& l) { setLe(z, l.end + 4, 1, 2); }, badOpen},
        {"data descriptor with zero local sizes",
         [](std::string& z, const CraftLayout& l) {
             // Bit 3 of the flags says that CRC and sizes follow the data, which allows the local
             // header to hold zeros. The central header keeps the real values, and the reader
             // works from those.
             setBoth(z, l, 0, 6, 8, 8, 2);
             setLe(z, l.local[0] + 14, 0, 4);
             setLe(z, l.local[0] + 18, 0, 4);
             setLe(z, l.local[0] + 22, 0, 4);
         },
         ok},
        // `zip -fz` adding to an archive leaves its older members so: the directory's is read.
        {"local version needed higher than the central one",
         [](std::string& z, const CraftLayout& l) { setLe(z, l.local[0] + 4, 45, 2); }, ok},
        {"local time differs", [](std::string& z, const CraftLayout& l) { setLe(z, l.local[0] + 10, 7, 2); }, badOpen},
        {"local extra field longer than its room",
         [](std::string& z, const CraftLayout& l) {
             // the first data bytes become a field that claims more than the room
             setLe(z, l.local[1] + 28, 4, 2);
             // An extra length of 4 has room for a field's id and length and nothing more, so the
             // 9 bytes claimed next cannot fit.
             setLe(z, l.local[1] + 30 + 5, 0x5145, 2);
             setLe(z, l.local[1] + 30 + 7, 9, 2);
         },
         badOpen},
        {"local sizes differ without a data descriptor",
         [](std::string& z, const CraftLayout& l) { setLe(z, l.local[0] + 22, 5, 4); }, badOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CraftLayout l;
        // Built anew for each case, as the damage is done in place and must not add up.
        std::string z = craftZip(sampleCraftMembers(), &l);
        c.damage(z, l);
        EXPECT_EQ(readBytes("case", z), c.want);
    }
}

TEST_F(ArchiveReaderTest, Zip64RecordsAreReadAndTheirDamageRefused) {
    using Damage = std::function<void(std::string&, const CraftLayout&)>;
    struct Case {
        const char* what;
        Damage damage;
        Outcome want;
    };
    const Outcome badOpen{ARC_E_BAD_ARCHIVE, 0, 0};
    // A member's Zip64 field follows its 5-byte name: 2 bytes of id, 2 of length, then the 8-byte
    // sizes. Setting the length to 8 leaves space for one size where two are needed. Offset 8 of
    // the locator points to the Zip64 end record, in which 24 is an entry count and 48 the
    // directory's offset; the latter becomes 1 TiB here.
    const std::vector<Case> cases = {
        {"intact", [](std::string&, const CraftLayout&) {}, Outcome{}},
        {"locator pointing past its end record",
         [](std::string& z, const CraftLayout& l) { setLe(z, l.locator + 8, l.end64 + 4, 8); }, badOpen},
        {"Zip64 end record's signature damaged", [](std::string& z, const CraftLayout& l) { z[l.end64] = 'Q'; }, badOpen},
        {"Zip64 entry count differs", [](std::string& z, const CraftLayout& l) { setLe(z, l.end64 + 24, 5, 8); }, badOpen},
        {"Zip64 directory offset past the end",
         [](std::string& z, const CraftLayout& l) { setLe(z, l.end64 + 48, uint64_t{1} << 40, 8); }, badOpen},
        {"Zip64 field shorter than the sizes it must hold",
         [](std::string& z, const CraftLayout& l) { setLe(z, l.central[0] + 46 + 5 + 2, 8, 2); }, badOpen},
        {"local Zip64 sizes differ",
         [](std::string& z, const CraftLayout& l) { setLe(z, l.local[0] + 30 + 5 + 4, 7, 8); }, badOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto members = sampleCraftMembers();
        // Members and end record both take the Zip64 form, so that l.locator and l.end64 have
        // something to point to.
        for (auto& m : members) m.zip64 = true;
        CraftLayout l;
        std::string z = craftZip(members, &l, true);
        c.damage(z, l);
        EXPECT_EQ(readBytes("case64", z), c.want);
    }
}

TEST_F(ArchiveReaderTest, FilesThatAreNoArchivesAreRefusedByKind) {
    // The status is written by each openRead below, so it has to be compared before the next call
    // replaces it.
    StatusCode st = 0;
    writeFile(dir_ + "/empty.qpk", "");
    EXPECT_EQ(openRead(dir_ + "/empty.qpk", &st), nullptr);
    EXPECT_EQ(st, ARC_E_BAD_ARCHIVE);
    // A directory exists but cannot be read as a file, which counts as an I/O error and not as a
    // bad archive.
    EXPECT_EQ(openRead(dir_, &st), nullptr);
    EXPECT_EQ(st, VX_E_IO);
    std::string fifo = dir_ + "/fifo.qpk";
    // A plain blocking open of a FIFO for reading waits for a writer, and none comes here. The
    // reader therefore has to refuse it without waiting, or this test would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(openRead(fifo, &st), nullptr);
    EXPECT_EQ(st, ARC_E_BAD_ARCHIVE);
    unlink(fifo.c_str());
    EXPECT_EQ(openRead(dir_ + "/none.qpk", &st), nullptr);
    EXPECT_EQ(st, VX_E_NOT_FOUND);
}

// A bzip2 member (Python's zipfile writes them) is read through libzip, the stored and deflated
// members of the same archive natively.
TEST_F(ArchiveReaderTest, MembersOfOtherMethodsAreReadThroughLibzip) {
    // The archive's path is handed to the script as an argument, so no quoting is needed inside
    // the Python text.
    std::string path = dir_ + "/methods.qpk";
    std::string script = dir_ + "/methods.py";
    writeFile(script,
              "import sys, zipfile\n"
              "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
              "    for name, method in (('s.txt', zipfile.ZIP_STORED), ('d.txt', zipfile.ZIP_DEFLATED),\n"
              "                         ('b.txt', zipfile.ZIP_BZIP2)):\n"
              "        info = zipfile.ZipInfo(name)\n"
              "        info.compress_type = method\n"
              "        info.comment = ('__type__=txtfile ' + name).encode()\n"
              "        z.writestr(info, ''.join('%s line %d\\n' % (name, i) for i in range(3000)))\n");
    RunResult made = run("/usr/bin/python3 " + shellQuote(script) + " " + shellQuote(path));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ArchiveHandle* a = openRead(path);
    ASSERT_NE(a, nullptr);
    // The bzip2 member is last in the archive but opened first, which shows that opening by name
    // does not depend on the order of members or on what was read before.
    for (const char* name : {"b.txt", "s.txt", "d.txt"}) {
        SCOPED_TRACE(name);
        std::string want;
        // Must produce the same text as the script's writestr line, byte for byte; a change to one
        // needs the same change in the other.
        for (int i = 0; i < 3000; ++i) want += std::string(name) + " line " + std::to_string(i) + "\n";
        ArchiveMember* m = nullptr;
        ASSERT_EQ(engine_->openMember(a, name, 5, &m), 0u);
        ArchiveMemberInfo info{};
        ASSERT_EQ(engine_->getMemberInfo(m, &info), 0u);
        EXPECT_EQ(std::string(info.comment, info.commentLength), std::string("__type__=txtfile ") + name);
        // The size reported is that of the unpacked data, whatever the method.
        EXPECT_EQ(info.size, static_cast<int64_t>(want.size()));
        StatusCode st = 0;
        std::string got = readMember(m, 5000, &st);
        // Reading has to finish with the end-of-data status; equal bytes alone would not show that
        // the member was closed off properly.
        EXPECT_EQ(st, VX_S_END_OF_DATA);
        EXPECT_EQ(got, want);
        engine_->closeMember(m);
    }
    EXPECT_EQ(engine_->closeArchive(a), 0u);
}

// More members than the 16-bit count holds, written by our writer (which then writes the Zip64
// end), listed in order and found by name.
TEST_F(ArchiveReaderTest, MoreThan65535MembersAreListedAndFound) {
    std::string path = dir_ + "/many.qpk";
    ArchiveHandle* w = create(path);
    ASSERT_NE(w, nullptr);
    // Comfortably above 65535, the largest count 16 bits can hold. A count cut to 16 bits would
    // come out as 4464.
    constexpr int kCount = 70000;
    for (int i = 0; i < kCount; ++i) {
        MemberSpec m;
        m.name = "m" + std::to_string(i);
        m.data = std::to_string(i);
        // The contents are a few digits each, so they are stored to spare 70000 runs of the
        // compressor.
        m.compression = 0;
        ASSERT_EQ(addMember(w, m), 0u);
    }
    ASSERT_EQ(engine_->closeArchive(w), 0u);
    ArchiveHandle* a = openRead(path);
    ASSERT_NE(a, nullptr);
    int listed = 0;
    bool inOrder = true;
    // The counter doubles as the number expected in the next name. The loop also ends on an error,
    // which the comparison with kCount then reveals.
    for (ArchiveMember* m = nullptr; engine_->nextMember(a, &m) == 0 && m; ++listed) {
        ArchiveMemberInfo info{};
        engine_->getMemberInfo(m, &info);
        // Collected in one flag, so that a wrong order gives one failure and not tens of
        // thousands.
        inOrder = inOrder && std::string(info.name, info.nameLength) == "m" + std::to_string(listed);
        engine_->closeMember(m);
    }
    EXPECT_EQ(listed, kCount);
    EXPECT_TRUE(inOrder);
    ArchiveMember* last = nullptr;
    // The last member is the one whose index lies furthest beyond 16 bits.
    ASSERT_EQ(engine_->openMember(a, "m69999", 6, &last), 0u);
    char buf[16];
    int64_t n = sizeof buf;
    ASSERT_EQ(engine_->readBytes(last, buf, &n), 0u);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "69999");
    engine_->closeMember(last);
    EXPECT_EQ(engine_->closeArchive(a), 0u);
}

// Members are bounded by the bytes they take: each needs a local header and a directory entry
// of its own, 76 bytes and its name twice. An archive of nothing but such members opens at any
// count (140,000 members of 88 bytes, which a bound of 128 bytes a member refused); a directory
// entry more than the same bytes hold has to share a local header, and is refused as overlap.
TEST_F(ArchiveReaderTest, MembersOfTheLeastBytesEachOpenAndOneMoreIsRefused) {
    // Members here have no data, comment or extra field, so the length of the name alone decides
    // how many bytes each takes.
    struct Case {
        const char* what;
        uint64_t count;
        int nameLength;
        bool oneMore;            // a further entry on the first member's local header
        const char* refusal;     // empty: opens, every member listed
    };
    const Case cases[] = {
        {"256 members of 80 bytes", 256, 2, false, ""},
        {"one entry more in those bytes", 256, 2, true, "the directory names one local header twice, for \"00\" and \"00\""},
        {"140,000 members of 88 bytes", 140000, 6, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body, central;
        for (uint64_t i = 0; i < c.count; ++i) {
            char name[16];
            // Hex digits padded with zeros give names of equal length and no duplicates: two
            // digits cover exactly 256 members, from "00" to "ff", and 140000 is 222e0 in hex,
            // which fits in six.
            std::snprintf(name, sizeof name, "%0*llx", c.nameLength, static_cast<unsigned long long>(i));
            // The offset is the size of the body so far, so the entry has to be made before its
            // local header is appended.
            CraftEntry e{name, "", "", 0, 0, 0, 0, 0, body.size(), false};
            body += craftLocal(e);
            central += craftCentral(e);
            // The same entry again, with the same offset: the directory grows by 48 bytes while
            // the body gains no local header.
            if (i == 0 && c.oneMore) central += craftCentral(e);
        }
        const uint64_t entries = c.count + (c.oneMore ? 1 : 0);
        // Past 65535 entries the 16-bit count is too small and the Zip64 end records are needed;
        // 140000 entries take this path, 256 or 257 do not.
        const bool zip64 = entries > 0xffff;
        std::string z = body + central + craftEnd(entries, central.size(), body.size(), zip64, body.size() + central.size());
        // 76 is 30 bytes of local header plus 46 of central header. With names of 2 bytes the
        // least is 80, with 6 it is 88. The plain end record has 22 bytes; the Zip64 end record of
        // 56 and its locator of 20 bring that to 98.
        const uint64_t least = 76 + 2 * static_cast<uint64_t>(c.nameLength), ends = zip64 ? 98 : 22;
        // Makes sure the archive really sits on the boundary. 256 members take 256 * 80 + 22 =
        // 20502 bytes, and the extra entry makes that 20550, less than the 20582 that 257 full
        // members would need.
        if (c.oneMore)
            ASSERT_LT(z.size(), entries * least + ends);
        else
            ASSERT_EQ(z.size(), entries * least + ends);
        std::string path = dir_ + "/packed.qpk";
        writeFile(path, z);
        StatusCode st = 0;
        ArchiveHandle* a = openRead(path, &st);
        if (*c.refusal) {
            EXPECT_EQ(a, nullptr);
            EXPECT_EQ(st, ARC_E_BAD_ARCHIVE);
            std::string message = qelhost::fileFailureDetail(st);
            // The text is checked along with the status, since many other kinds of damage give the
            // same code.
            EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
            continue;
        }
        ASSERT_NE(a, nullptr) << qelhost::fileFailureDetail(st);
        uint64_t listed = 0, bytes = 0;
        for (ArchiveMember* m = nullptr; engine_->nextMember(a, &m) == 0 && m; ++listed) {
            // Reading each one shows that a member without data reaches its end cleanly; the sum
            // must stay zero.
            bytes += readMember(m, 16).size();
            engine_->closeMember(m);
        }
        EXPECT_EQ(listed, c.count);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(engine_->closeArchive(a), 0u);
    }
}

namespace {

// A stored member of more than 4 GiB of zeros (a hole in a sparse file) and a member after it,
// whose offset needs the Zip64 field too.
void writeBeyond4GiB(const std::string& path, uint64_t bigSize) {
    const std::string tail = "after the big one";
    uLong zeroCrc = 0;
    {
        // The CRC of 1 MiB of zeros is computed once and then combined with itself per block,
        // which avoids running over 4 GiB. The loop counts whole blocks, so bigSize must be a
        // multiple of 1 MiB.
        std::string block(1 << 20, '\0');
        uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
        for (uint64_t done = 0; done < bigSize; done += block.size())
            zeroCrc = crc32_combine(zeroCrc, blockCrc, static_cast<z_off_t>(block.size()));
    }
    // Both sizes are equal because the member is stored, and the last argument asks for the Zip64
    // field that sizes beyond 32 bits need.
    CraftEntry big{"big.bin", "", "", 0, 0, static_cast<uint32_t>(zeroCrc), bigSize, bigSize, 0, true};
    CraftEntry after{"after.txt", "", "", 0, 0,
                     static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size()))),
                     tail.size(), tail.size(), 0, false};
    std::string head = craftLocal(big);
    // The big member's data ends here. The offset must be set before the headers of this entry are
    // made below.
    after.offset = head.size() + bigSize;   // only its offset needs the Zip64 field
    std::string second = craftLocal(after) + tail;
    std::string central = craftCentral(big) + craftCentral(after);
    uint64_t centralAt = after.offset + second.size();
    std::ofstream out(path, std::ios::binary);
    out << head;
    // Seeking past the end and writing there leaves a gap that reads as zeros, which are the big
    // member's data. On a file system with sparse files it takes up hardly any disk.
    out.seekp(static_cast<std::streamoff>(after.offset));
    // The last argument is the position where the end records begin, directly behind the
    // directory.
    out << second << central << craftEnd(2, central.size(), centralAt, true, centralAt + central.size());
}

}  // namespace

TEST_F(ArchiveReaderTest, SizesAndOffsetsBeyond4GiBAreRead) {
    // One MiB more than 4 GiB, or 4097 blocks. Cut to 32 bits this would read as 1048576, so the
    // size check below would catch a lost upper half.
    const uint64_t bigSize = (uint64_t{4} << 30) + (1 << 20);
    std::string path = dir_ + "/beyond4g.qpk";
    writeBeyond4GiB(path, bigSize);
    ArchiveHandle* a = openRead(path);
    ASSERT_NE(a, nullptr);
    ArchiveMember* after = nullptr;
    // Opened by name without reading the big member, so the engine must get there by the 64-bit
    // offset alone.
    ASSERT_EQ(engine_->openMember(a, "after.txt", 9, &after), 0u);
    char buf[64];
    int64_t n = sizeof buf;
    ASSERT_EQ(engine_->readBytes(after, buf, &n), 0u);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "after the big one");
    engine_->closeMember(after);
    ArchiveMember* big = nullptr;
    ASSERT_EQ(engine_->openMember(a, "big.bin", 7, &big), 0u);
    ArchiveMemberInfo info{};
    ASSERT_EQ(engine_->getMemberInfo(big, &info), 0u);
    EXPECT_EQ(info.size, static_cast<int64_t>(bigSize));
    // Its start only: reading 4 GiB of a hole costs most of a minute of zero-filled pages.
    std::vector<char> block(1 << 20, 'x');
    int64_t got = static_cast<int64_t>(block.size());
    ASSERT_EQ(engine_->readBytes(big, block.data(), &got), 0u);
    // A single call has to fill the whole buffer, as this much data and more is available.
    EXPECT_EQ(got, static_cast<int64_t>(block.size()));
    // The buffer was filled with 'x' beforehand, so a byte that was counted but not written shows
    // up here.
    EXPECT_EQ(std::count(block.begin(), block.end(), '\0'), got);
    engine_->closeMember(big);
    EXPECT_EQ(engine_->closeArchive(a), 0u);
}

// An archive Info-ZIP's zip made (its own extra fields in both headers, stored and deflated
// members) reads back whole.
TEST_F(ArchiveReaderTest, ArchiveOfInfoZipReadsBack) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += std::to_string(i) + "\n";
    writeFile(dir_ + "/n.txt", text);
    writeFile(dir_ + "/s.txt", "short");
    // The first call deflates n.txt; the second adds s.txt to the same archive, with -0 to store
    // it. The cd keeps directory names out of the member names.
    RunResult made = run("cd " + shellQuote(dir_) + " && zip -q info.zip n.txt && zip -q -0 info.zip s.txt");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ArchiveHandle* a = openRead(dir_ + "/info.zip");
    ASSERT_NE(a, nullptr);
    for (const auto& [name, want] : {std::pair<std::string, std::string>{"n.txt", text}, {"s.txt", "short"}}) {
        ArchiveMember* m = nullptr;
        // Both names are 5 characters long, which is why the length can be a constant.
        ASSERT_EQ(engine_->openMember(a, name.data(), 5, &m), 0u) << name;
        EXPECT_EQ(readMember(m, 4000), want) << name;
        engine_->closeMember(m);
    }
    EXPECT_EQ(engine_->closeArchive(a), 0u);
}
