// Archives made to make a reader write more than they hold, one member's bytes under another's
// name, or a reader take another archive than the one its tools see: each is refused at open
// saying what is wrong where, or read for exactly what its members declare. The bytes a full
// read hands out are counted.
#include <functional>
#include "host/core/host.h"
#include "tests/archive/archive_test_support.h"
#include "tests/archive/crafted_zip.h"

using namespace archtest;

namespace {

uint32_t crcOf(const std::string& s) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// A stored member's headers, its data at `offset`.
CraftEntry stored(const std::string& name, const std::string& data, uint64_t offset) {
    return CraftEntry{name, "", "", 0, 0, crcOf(data), data.size(), data.size(), offset, false};
}

// Local headers and data as given, then the directory of `entries` and the end record with
// `comment` (its length in the record).
std::string assemble(const std::string& body, const std::vector<CraftEntry>& entries, const std::string& comment = {}) {
    std::string central;
    for (const auto& e : entries) central += craftCentral(e);
    std::string out = body + central + craftEnd(entries.size(), central.size(), body.size(), false, body.size() + central.size());
    setLe(out, out.size() - 2, comment.size(), 2);
    return out + comment;
}

// Member "b.txt" lies whole inside the data of the stored member "a.bin".
std::string overlapInData() {
    std::string b = "the inner member's text\n";
    CraftEntry eb = stored("b.txt", b, 0);
    std::string inner = craftLocal(eb) + b;
    CraftEntry ea = stored("a.bin", inner, 0);
    std::string outer = craftLocal(ea);
    eb.offset = outer.size();
    return assemble(outer + inner, {ea, eb});
}

// The last member declares 10 bytes more than it has: they are the directory's first bytes.
// Its local header's Zip64 field (20 bytes) is what lets it pass a check that counts the fixed
// header and the name only.
std::string overlapWithDirectory() {
    std::string a = "first member\n", b = "second member\n";
    CraftEntry ea = stored("a.txt", a, 0);
    std::string body = craftLocal(ea) + a;
    CraftEntry eb = stored("b.txt", b, body.size());
    eb.zip64 = true;
    eb.size = eb.compressedSize = b.size() + 10;
    body += craftLocal(eb) + b;
    return assemble(body, {ea, eb});
}

// 1,000 directory entries on the one local header of "same.txt".
std::string oneHeaderNamedTwice() {
    std::string data(1000, 'x');
    CraftEntry e = stored("same.txt", data, 0);
    return assemble(craftLocal(e) + data, std::vector<CraftEntry>(1000, e));
}

// Two members of their own, with the same name.
std::string duplicateNames(const std::string& name = "same.txt") {
    std::string a = "first\n", b = "second\n";
    CraftEntry ea = stored(name, a, 0);
    std::string body = craftLocal(ea) + a;
    CraftEntry eb = stored(name, b, body.size());
    return assemble(body + craftLocal(eb) + b, {ea, eb});
}

std::string nulInName() {
    std::string a = "first\n", b = "second\n";
    CraftEntry ea = stored("a.txt", a, 0);
    std::string body = craftLocal(ea) + a;
    CraftEntry eb = stored(std::string("a.txt\0.exe", 10), b, body.size());
    return assemble(body + craftLocal(eb) + b, {ea, eb});
}

// A sound archive whose comment holds 2,000 end records that each claim to end the file.
// `atDirectory`: each names a directory from the real one's start to itself (it begins with a
// central header, so only reading it shows it is not one); else from the file's start (a local
// header: refused from four bytes).
std::string fakeEndRecords(bool atDirectory) {
    std::string a = "member\n";
    CraftEntry ea = stored("a.txt", a, 0);
    std::string body = craftLocal(ea) + a;
    std::string central = craftCentral(ea);
    std::string head = body + central;
    std::string end = craftEnd(1, central.size(), body.size(), false, head.size());
    const size_t kFakes = 2000;
    const size_t commentLength = kFakes * 22;
    std::string comment;
    for (size_t i = 0; i < kFakes; ++i) {
        uint64_t at = head.size() + end.size() + comment.size();
        uint64_t start = atDirectory ? body.size() : 0;
        std::string fake = craftEnd(1, at - start, start, false, at);
        setLe(fake, 20, commentLength - comment.size() - 22, 2);
        comment += fake;
    }
    setLe(end, 20, comment.size(), 2);
    return head + end + comment;
}

enum class Descriptor { none, plain, withSignature, wrongCrc };

// A deflated member with the data descriptor flag, its local header's CRC and sizes filled (as
// Info-ZIP's zip and bsdtar write them) or zero, the descriptor after its data as asked.
std::string descriptorMember(Descriptor d, bool localSizes) {
    std::string data;
    for (int i = 0; i < 300; ++i) data += "descriptor line " + std::to_string(i) + "\n";
    std::string packed = rawDeflate(data);
    CraftEntry e{"d.txt", "", "", 8, 8, crcOf(data), data.size(), packed.size(), 0, false};
    CraftEntry local = e;
    if (!localSizes) local.crc = 0, local.size = local.compressedSize = 0;
    std::string body = craftLocal(local) + packed;
    if (d != Descriptor::none) {
        if (d != Descriptor::plain) putLe(body, 0x08074b50, 4);
        putLe(body, d == Descriptor::wrongCrc ? e.crc ^ 1 : e.crc, 4);
        putLe(body, packed.size(), 4);
        putLe(body, data.size(), 4);
    }
    std::string b = "after\n";
    CraftEntry after = stored("after.txt", b, body.size());
    return assemble(body + craftLocal(after) + b, {e, after});
}

std::string twoMembers() {
    CraftLayout l;
    return twoMembers(&l);
}

// The two members' archive with `edit` done to its bytes.
std::function<std::string()> edited(std::function<void(std::string&, const CraftLayout&)> edit, bool zip64End = false) {
    return [=] {
        CraftLayout l;
        std::string z = twoMembers(&l, zip64End);
        edit(z, l);
        return z;
    };
}

// The archive's comment (`comment`, its length set in the end record).
std::string withComment(std::string z, const CraftLayout& l, const std::string& comment) {
    setLe(z, l.end + 20, comment.size(), 2);
    return z + comment;
}

}  // namespace

class CraftedArchiveTest : public EngineTest {
protected:
    struct Read {
        StatusCode open = 0;
        std::string message;    // the open's message
        int64_t bytes = 0;      // handed out by reading every member to its end
        StatusCode firstFailure = 0;
        std::string failureMessage;
    };
    // Every member read in pieces of `piece` bytes.
    Read readAll(const std::string& bytes, size_t piece = 1 << 16) {
        std::string path = dir_ + "/crafted.zip";
        writeFile(path, bytes);
        Read r;
        ArchiveHandle* a = openRead(path, &r.open);
        if (!a) {
            r.message = qelhost::statusText(r.open);
            return r;
        }
        ArchiveMember* m = nullptr;
        while (engine_->nextMember(a, &m) == 0 && m) {
            std::vector<char> buf(piece);
            for (;;) {
                int64_t n = static_cast<int64_t>(buf.size());
                StatusCode st = engine_->readBytes(m, buf.data(), &n);
                if (st) {
                    if (st != VX_S_END_OF_DATA && !r.firstFailure) {
                        r.firstFailure = st;
                        r.failureMessage = qelhost::statusText(st);
                    }
                    break;
                }
                r.bytes += n;
            }
            engine_->closeMember(m);
        }
        engine_->closeArchive(a);
        return r;
    }
};

TEST_F(CraftedArchiveTest, OverlapsRepeatsAndFakeRecordsAreRefusedOrReadForWhatTheyDeclare) {
    struct Case {
        const char* what;
        std::function<std::string()> make;
        StatusCode open;
        const char* named;   // in the open's message
        int64_t bytes;       // written by a full read
        StatusCode failure = 0;
    };
    const int64_t descriptorData = [] {
        int64_t n = 0;
        for (int i = 0; i < 300; ++i) n += static_cast<int64_t>(("descriptor line " + std::to_string(i) + "\n").size());
        return n + 6;   // and "after\n"
    }();
    const std::vector<Case> cases = {
        {"overlap in data", overlapInData, ARC_E_BAD_ARCHIVE, "members \"a.bin\" and \"b.txt\" overlap", 0},
        {"overlap with the directory", overlapWithDirectory, ARC_E_BAD_ARCHIVE,
         "member \"b.txt\" overlaps the central directory", 0},
        {"one local header named 1,000 times", oneHeaderNamedTwice, ARC_E_BAD_ARCHIVE,
         "names one local header twice, for \"same.txt\" and \"same.txt\"", 0},
        {"duplicate names", [] { return duplicateNames(); }, ARC_E_BAD_ARCHIVE, "two members are named \"same.txt\"", 0},
        {"duplicate names holding C0 and C1 controls (ESC, CSI)",
         [] { return duplicateNames("a\x1b[2J\xc2\x9b" "2J.txt"); }, ARC_E_BAD_ARCHIVE,
         "two members are named \"a\\x1b[2J\\x9b" "2J.txt\"", 0},
        {"NUL in a name", nulInName, ARC_E_BAD_ARCHIVE, "\"a.txt\\x00.exe\" holds a NUL byte", 0},
        {"fake end records refused from their first bytes", [] { return fakeEndRecords(false); }, 0, "", 7},
        {"fake end records naming the directory's start", [] { return fakeEndRecords(true); }, ARC_E_BAD_ARCHIVE, "",
         0},
        {"descriptor with signature, local sizes set",
         [] { return descriptorMember(Descriptor::withSignature, true); }, 0, "", descriptorData},
        {"descriptor without signature, local sizes zero", [] { return descriptorMember(Descriptor::plain, false); }, 0,
         "", descriptorData},
        {"descriptor flag without a descriptor", [] { return descriptorMember(Descriptor::none, true); }, 0, "",
         descriptorData},
        {"descriptor whose CRC disagrees", [] { return descriptorMember(Descriptor::wrongCrc, true); },
         ARC_E_BAD_ARCHIVE, "the data descriptor of \"d.txt\" disagrees with the directory", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Read r = readAll(c.make());
        EXPECT_EQ(r.open, c.open) << r.message;
        EXPECT_NE(r.message.find(c.named), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find_first_of("\x1b\x9b"), std::string::npos) << r.message;
        EXPECT_EQ(r.bytes, c.bytes);
        EXPECT_EQ(r.firstFailure, c.failure);
    }
}

// A member the engine cannot read is listed like any other and refused when read, by name and
// with the reason; the other members read.
TEST_F(CraftedArchiveTest, UnreadableMembersAreNamedWithTheReason) {
    struct Case {
        const char* what;
        uint16_t method, flags;
        const char* reason;
    } cases[] = {
        {"encrypted", 8, 1, "(\"x.bin\": it is encrypted)"},
        {"LZMA", 14, 0, "(\"x.bin\": its compression method 14 (LZMA) is not supported)"},
        {"unknown method", 77, 0, "(\"x.bin\": its compression method 77 is not supported)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CraftMember> members(2);
        members[0] = {"x.bin", "payload", "", c.method, c.flags, false, ""};
        members[1] = {"ok.txt", "fine\n", "", 0, 0, false, ""};
        writeFile(dir_ + "/unreadable.zip", craftZip(members));
        ArchiveHandle* a = openRead(dir_ + "/unreadable.zip");
        ASSERT_NE(a, nullptr);
        ArchiveMember* m = nullptr;
        EXPECT_EQ(engine_->openMember(a, "x.bin", 5, &m), ARC_E_MEMBER_UNREADABLE);
        std::string message = qelhost::statusText(ARC_E_MEMBER_UNREADABLE);
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        ASSERT_EQ(engine_->openMember(a, "ok.txt", 6, &m), 0u);
        EXPECT_EQ(readMember(m, 100), "fine\n");
        engine_->closeMember(m);
        engine_->closeArchive(a);
    }
}

// Archives that hide what another reader sees, or that are damaged in one field: each is refused
// with the reason that names the field and its values, or read as the other readers read it.
TEST_F(CraftedArchiveTest, HostileArchivesAreRefusedWithTheirReasonOrReadAsOthersReadThem) {
    struct Case {
        const char* what;
        std::function<std::string()> make;
        const char* reason;     // in the message of the open, or of the first failed read
        int64_t bytes = 0;      // written by a full read
    };
    const int64_t both = 13;    // "first\n" and "second\n"
    const std::string stub = "#!/bin/sh\necho a self-extracting stub\nexit 0\n";
    const std::vector<Case> cases = {
        {"entry count low", edited([](std::string& z, const CraftLayout& l) { setLe(z, l.end + 8, 1, 2), setLe(z, l.end + 10, 1, 2); }),
         "the end record counts 1 entries, but the directory holds 2"},
        {"entry count high", edited([](std::string& z, const CraftLayout& l) { setLe(z, l.end + 8, 3, 2), setLe(z, l.end + 10, 3, 2); }),
         "the end record counts 3 entries, but its directory of 102 bytes has room for at most 2"},
        {"entry count zero", edited([](std::string& z, const CraftLayout& l) { setLe(z, l.end + 8, 0, 2), setLe(z, l.end + 10, 0, 2); }),
         "the end record counts 0 entries, but the directory holds 2"},
        {"entry counts of this disk and all differ", edited([](std::string& z, const CraftLayout& l) { setLe(z, l.end + 8, 1, 2); }),
         "the end record counts 1 entries on this disk and 2 in all"},
        {"directory offset past the end record",
         edited([](std::string& z, const CraftLayout& l) { setLe(z, l.end + 16, 1000, 4); }),
         "the central directory the end record names (102 bytes at offset 1000) runs past the end record at offset 185"},
        {"directory offset and size at no directory",
         edited([](std::string& z, const CraftLayout& l) { setLe(z, l.end + 12, 110, 4), setLe(z, l.end + 16, 75, 4); }),
         "the directory offset 75 of the end record at offset 185 points at no central directory"},
        {"local header offset past the directory",
         edited([](std::string& z, const CraftLayout& l) { setLe(z, l.central[1] + 42, l.centralStart + 10, 4); }),
         "the local header offset 93 of member \"b.txt\" lies past the start of the central directory at offset 83"},
        {"bytes between the directory and the end record",
         edited([](std::string& z, const CraftLayout& l) { z.insert(l.end, "JUNK"); }),
         "4 bytes lie between the central directory and the end record"},
        {"bytes after the end record that are not zeros", [] { return twoMembers() + "trailing"; }, "", both},
        {"zeros after the end record (a streamed writer's last block)", [] { return twoMembers() + std::string(10240, '\0'); },
         "", both},
        {"a self-extracting stub whose offsets were not adjusted", [=] { return stub + twoMembers(); }, "", both},
        {"the same with Zip64 end records", [=] {
             CraftLayout l;
             return stub + twoMembers(&l, true);
         }, "", both},
        {"central extra field cut short",
         [] {
             std::vector<CraftMember> m(1);
             m[0] = {"a.txt", "first\n", "", 0, 0, false, std::string("\xfe\xca\x10\x00" "ab", 6)};
             return craftZip(m);
         },
         "the extra field of member \"a.txt\" is cut short"},
        {"Zip64 locator on another disk", edited([](std::string& z, const CraftLayout& l) { setLe(z, l.locator + 4, 1, 4); }, true),
         "the Zip64 locator names disk 1 of 1: the archive would span several disks"},
        {"Zip64 locator counting three disks", edited([](std::string& z, const CraftLayout& l) { setLe(z, l.locator + 16, 3, 4); }, true),
         "the Zip64 locator names disk 0 of 3: the archive would span several disks"},
        {"Zip64 locator pointing past itself",
         edited([](std::string& z, const CraftLayout& l) { setLe(z, l.locator + 8, 5000, 8); }, true),
         "the Zip64 locator at offset 241 gives offset 5000 for the Zip64 end record, where there is none"},
        {"Zip64 end record of the wrong size",
         edited([](std::string& z, const CraftLayout& l) { setLe(z, l.end64 + 4, 50, 8); }, true),
         "the Zip64 end record at offset 185 gives its size as 62 bytes, but the locator follows 56 bytes after it"},
        {"end record and Zip64 end record count differently",
         edited([](std::string& z, const CraftLayout& l) { setLe(z, l.end + 8, 1, 2), setLe(z, l.end + 10, 1, 2); }, true),
         "the end record counts 1 entries, the Zip64 end record 2"},
        {"a stored member whose two sizes differ",
         edited([](std::string& z, const CraftLayout& l) { setLe(z, l.local[0] + 18, 4, 4), setLe(z, l.central[0] + 20, 4, 4); }),
         "the stored member \"a.txt\" declares 4 bytes stored but 6 bytes of data", 7},
        {"an empty name",
         [] {
             std::vector<CraftMember> m(1);
             m[0] = {"", "first\n", "", 0, 0, false, ""};
             return craftZip(m);
         },
         "entry 1 of the central directory has an empty name"},
        {"a name flagged as UTF-8 that is not",
         [] {
             std::vector<CraftMember> m(1);
             m[0] = {"caf\xe9.txt", "first\n", "", 0, 0x800, false, ""};
             return craftZip(m);
         },
         "the name \"caf\\xe9.txt\" is flagged as UTF-8 but is not (invalid UTF-8 at byte 4)"},
        {"an overlong \"..\" in a name flagged as UTF-8",
         [] {
             std::vector<CraftMember> m(1);
             m[0] = {"\xc0\xae\xc0\xae/x.txt", "first\n", "", 0, 0x800, false, ""};
             return craftZip(m);
         },
         "the name \"\\xc0\\xae\\xc0\\xae/x.txt\" is flagged as UTF-8 but is not (invalid UTF-8 at byte 1)"},
        {"a surrogate in a name flagged as UTF-8",
         [] {
             std::vector<CraftMember> m(1);
             m[0] = {"a\xed\xa0\x80.txt", "first\n", "", 0, 0x800, false, ""};
             return craftZip(m);
         },
         "the name \"a\\xed\\xa0\\x80.txt\" is flagged as UTF-8 but is not (invalid UTF-8 at byte 2)"},
        {"a control character in a name flagged as UTF-8 (the same rule as without the flag)",
         [] {
             std::vector<CraftMember> m(1);
             m[0] = {"a\x01b.txt", "first\n", "", 0, 0x800, false, ""};
             return craftZip(m);
         },
         "", 6},
        {"an empty end record hidden in the comment",
         edited([](std::string& z, const CraftLayout& l) { z = withComment(z, l, craftEnd(0, 0, z.size(), false, z.size())); }),
         "it has 2 end records that could each be its own (at offsets 185 and 207): one lies in the comment of another"},
        {"a whole second zip in the comment",
         edited([](std::string& z, const CraftLayout& l) {
             std::vector<CraftMember> m(1);
             m[0] = {"other.txt", "another archive\n", "", 0, 0, false, ""};
             z = withComment(z, l, craftZip(m));
         }),
         "it has 2 end records that could each be its own (at offsets 185 and 317)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Read r = readAll(c.make());
        const bool refusedAtOpen = r.open != 0;
        if (*c.reason && c.bytes == 0) {
            EXPECT_EQ(r.open, ARC_E_BAD_ARCHIVE);
            EXPECT_NE(r.message.find(std::string("crafted.zip: ") + c.reason), std::string::npos) << r.message;
        } else if (*c.reason) {
            EXPECT_EQ(r.open, 0u) << r.message;
            EXPECT_EQ(r.firstFailure, ARC_E_BAD_ARCHIVE);
            EXPECT_NE(r.failureMessage.find(c.reason), std::string::npos) << r.failureMessage;
        } else {
            EXPECT_FALSE(refusedAtOpen) << r.message;
            EXPECT_EQ(r.firstFailure, 0u) << r.failureMessage;
        }
        EXPECT_EQ(r.bytes, c.bytes);
    }
}

// A name stored as CP437 bytes with Info-ZIP's Unicode Path field (0x7075) beside it, as zip
// on Windows writes it, is read by the field's UTF-8 name wherever the field stands (the central
// header only, or both headers) and wherever the member stands: the local header is measured by
// the name it stores, not by the longer decoded one (the last member, right before the
// directory, was refused as overlapping it).
TEST_F(CraftedArchiveTest, UnicodePathNamesAreReadWhereverTheFieldStands) {
    const std::string raw = "caf\x82 \x81.txt", decoded = "caf\xc3\xa9 \xc3\xbc.txt";
    std::string field;
    putLe(field, 0x7075, 2);
    putLe(field, 5 + decoded.size(), 2);
    field += '\x01';
    putLe(field, crcOf(raw), 4);
    field += decoded;
    for (bool inLocal : {false, true})
        for (bool last : {false, true}) {
            SCOPED_TRACE(std::string(inLocal ? "both headers" : "central header only") + (last ? ", last member" : ", first member"));
            const std::string named = "named\n", other = "other\n";
            std::vector<std::pair<CraftEntry, std::string>> members = {{stored(raw, named, 0), named},
                                                                       {stored("other.txt", other, 0), other}};
            members[0].first.centralExtra = field;
            if (last) std::swap(members[0], members[1]);
            std::string body;
            std::vector<CraftEntry> entries;
            for (auto& [e, data] : members) {
                e.offset = body.size();
                std::string local = craftLocal(e);
                if (inLocal && !e.centralExtra.empty()) {
                    setLe(local, 28, field.size(), 2);
                    local += field;
                }
                body += local + data;
                entries.push_back(e);
            }
            const std::string path = dir_ + "/unicode.zip";
            writeFile(path, assemble(body, entries));
            StatusCode open = 0;
            ArchiveHandle* a = openRead(path, &open);
            ASSERT_NE(a, nullptr) << qelhost::statusText(open);
            std::vector<std::string> listed;
            for (ArchiveMember* m = nullptr; engine_->nextMember(a, &m) == 0 && m;) {
                ArchiveMemberInfo info{};
                EXPECT_EQ(engine_->getMemberInfo(m, &info), 0u);
                listed.emplace_back(info.name, static_cast<size_t>(info.nameLength));
                engine_->closeMember(m);
            }
            const std::vector<std::string> expected =
                last ? std::vector<std::string>{"other.txt", decoded} : std::vector<std::string>{decoded, "other.txt"};
            EXPECT_EQ(listed, expected);
            ArchiveMember* m = nullptr;
            ASSERT_EQ(engine_->openMember(a, decoded.data(), static_cast<int32_t>(decoded.size()), &m), 0u);
            char buf[32];
            int64_t n = sizeof buf;
            ASSERT_EQ(engine_->readBytes(m, buf, &n), 0u);
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), named);
            engine_->closeMember(m);
            engine_->closeArchive(a);
        }
}

namespace {

// The two members' archive, a line end, then a directory of its own listing only "a.txt" (its
// entry copied from the archive's) and its end record.
std::string directoryAfter() {
    CraftLayout l;
    std::string z = twoMembers(&l) + "\n";
    const std::string entry = z.substr(l.central[0], l.central[1] - l.central[0]);
    return z + entry + craftEnd(1, entry.size(), z.size(), false, z.size() + entry.size());
}

// A zip of the two members stored as the member "inner.zip" of another, whose directory follows.
std::string zipInAMember() {
    std::vector<CraftMember> m(2);
    m[0] = {"inner.zip", twoMembers(), "", 0, 0, false, ""};
    m[1] = {"after.txt", "after\n", "", 0, 0, false, ""};
    return craftZip(m);
}

}  // namespace

// Bytes after the end record (a line end, a line a mail gateway added, zeros however many) are
// read past as unzip and Python's zipfile read past them, those that are not all zeros with a
// note naming how many follow; bytes before an archive whose offsets do not count them (a stub)
// get a note too, as unzip warns of them. An end record among the bytes after that could be
// an archive's as well (in the comment, or after the archive with a directory of its own)
// refuses it, naming both: one tool would read the one, another the other.
TEST_F(CraftedArchiveTest, BytesAfterTheEndRecordAreReadPastWithANote) {
    struct Case {
        const char* what;
        std::function<std::string()> make;
        int64_t bytes;          // read from the members; 0: refused at open
        std::string said;       // in the note, or in the refusal; empty: no note
        std::string stubNote = {};   // in the note on bytes before the archive; empty: none
    };
    const int64_t both = 13;
    const std::string gateway = "\r\n-- \r\nThis message was checked for viruses by the mail gateway.\r\n";
    const std::string zeros(200 * 1024, '\0');
    std::vector<CraftMember> other(1);
    other[0] = {"other.txt", "another archive\n", "", 0, 0, false, ""};
    const std::vector<Case> cases = {
        {"a line end", [] { return twoMembers() + "\n"; }, both, "1 bytes follow the end record of the archive"},
        {"CR LF", [] { return twoMembers() + "\r\n"; }, both, "2 bytes follow the end record"},
        {"a mail gateway's lines", [=] { return twoMembers() + gateway; }, both,
         std::to_string(gateway.size()) + " bytes follow the end record of the archive"},
        {"zeros beyond 64 KiB", [=] { return twoMembers() + zeros; }, both, ""},
        {"a line end, then zeros beyond 64 KiB", [=] { return twoMembers() + "\n" + zeros; }, both,
         "204801 bytes follow the end record"},
        {"a comment, then a line end",
         edited([](std::string& z, const CraftLayout& l) { z = withComment(z, l, "the archive's comment") + "\n"; }), both,
         "1 bytes follow the end record of the archive"},
        {"a zip stored in a member, then a line end", [] { return zipInAMember() + "\n"; },
         static_cast<int64_t>(twoMembers().size()) + 6,
         "1 bytes follow the end record of the archive " + dir_ + "/crafted.zip (at offset " +
             std::to_string(zipInAMember().size() - 22) + ")"},
        {"a self-extracting stub before, a line end after",
         [] { return "#!/bin/sh\nexit 0\n" + twoMembers() + "\n"; }, both, "1 bytes follow the end record",
         "17 bytes lie before the archive"},
        {"a self-extracting stub whose offsets were not adjusted", [] { return "#!/bin/sh\nexit 0\n" + twoMembers(); }, both,
         "", "17 bytes lie before the archive " + dir_ + "/crafted.zip that its offsets do not count"},
        {"a zip after another", [=] { return twoMembers() + craftZip(other); }, 0,
         "it has 2 end records that could each be its own (at offsets 185 and " + std::to_string(207 + craftZip(other).size() - 22) +
             "): the one at offset " + std::to_string(207 + craftZip(other).size() - 22) + " lies in bytes after the archive"},
        {"a second zip after a line end", [=] { return twoMembers() + "\n" + craftZip(other); }, 0,
         "it has 2 end records that could each be its own (at offsets 185 and " + std::to_string(208 + craftZip(other).size() - 22) + ")"},
        {"a line end and an empty zip's end record", [] { return twoMembers() + "\n" + craftEnd(0, 0, 0, false, 208); }, 0,
         "it has 2 end records that could each be its own (at offsets 185 and 208)"},
        {"a line end and an empty zip's Zip64 end records, its locator's offset counting the bytes before it",
         [] { return twoMembers() + "\n" + craftEnd(0, 0, 0, true, 208); }, 0,
         "it has 2 end records that could each be its own (at offsets 185 and 284)"},
        {"a directory after the archive listing one of its members", directoryAfter, 0,
         "it has 2 end records that could each be its own (at offsets 185 and " + std::to_string(directoryAfter().size() - 22) + ")"},
        {"a line end and an end record naming no directory", [] { return twoMembers() + "\n" + craftEnd(1, 46, 0, false, 208); },
         both, "23 bytes follow the end record"},
        {"an empty end record in the comment, bytes after it",
         edited([](std::string& z, const CraftLayout& l) {
             z = withComment(z, l, craftEnd(0, 0, z.size(), false, z.size()) + "junk");
         }),
         0, "it has 2 end records that could each be its own (at offsets 185 and 207)"},
        {"a comment length past the end of the file",
         edited([](std::string& z, const CraftLayout& l) { setLe(z, l.end + 20, 10, 2); }), 0,
         "the end record at offset 185 gives its comment 10 bytes, but the file ends 0 bytes after it"},
        {"nothing but zeros", [=] { return zeros; }, 0, "it holds only zero bytes"},
        {"no end record", [] { return std::string(70000, 'x') + std::string(10, '\0'); }, 0,
         "no end record of a zip archive lies in its last 70010 bytes (10 of them zeros)"},
        {"more bytes after the end record than are searched", [] { return twoMembers() + std::string(140000, 'x'); },
         0, "no end record of a zip archive lies in its last 131092 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = qelhost::issuedStatuses().size();
        Read r = readAll(c.make());
        std::vector<std::string> notes, stubNotes;
        const auto& issuedNow = qelhost::issuedStatuses();
        for (size_t k = before; k < issuedNow.size(); ++k) {
            if (issuedNow[k].code == ARC_N_TRAILING_BYTES) notes.push_back(issuedNow[k].line);
            if (issuedNow[k].code == ARC_N_LEADING_BYTES) stubNotes.push_back(issuedNow[k].line);
        }
        EXPECT_EQ(stubNotes.size(), c.stubNote.empty() ? 0u : 1u);
        if (!stubNotes.empty()) {
            EXPECT_NE(stubNotes[0].find(c.stubNote), std::string::npos) << stubNotes[0];
        }
        if (c.bytes == 0) {
            EXPECT_EQ(r.open, ARC_E_BAD_ARCHIVE);
            EXPECT_NE(r.message.find("crafted.zip: " + c.said), std::string::npos) << r.message;
            continue;
        }
        EXPECT_EQ(r.open, 0u) << r.message;
        EXPECT_EQ(r.firstFailure, 0u) << r.failureMessage;
        EXPECT_EQ(r.bytes, c.bytes);
        if (!c.said.empty()) {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_NE(notes[0].find(c.said), std::string::npos) << notes[0];
            EXPECT_NE(notes[0].find("crafted.zip"), std::string::npos) << notes[0];
        } else {
            EXPECT_TRUE(notes.empty()) << notes[0];
        }
    }
}

// A member whose data does not agree with its directory entry is refused when it is read,
// naming the member and the cause; the other members still read. Each archive has a line end
// after its end record as well, read past: two faults in one archive.
TEST_F(CraftedArchiveTest, DamagedMemberDataNamesItsCause) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + " of the text\n";
    const uint64_t n = text.size();
    std::vector<CraftMember> members(2);
    members[0] = {"a.txt", text, "", 8, 0, false, ""};
    members[1] = {"b.bin", std::string(300, 'b'), "", 0, 0, false, ""};
    CraftLayout layout;
    const std::string intact = craftZip(members, &layout);
    // A 32-bit field of member i in both its headers (local offset, central offset).
    auto both = [&](std::string& z, size_t i, size_t local, size_t central, uint64_t v) {
        setLe(z, layout.local[i] + local, v, 4);
        setLe(z, layout.central[i] + central, v, 4);
    };
    const size_t payload = layout.local[0] + 30 + 5;
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        std::string cause;
        const char* other;   // the member that still reads
    };
    const std::vector<Case> cases = {
        {"CRC of a deflated member", [&](std::string& z) { both(z, 0, 14, 16, 0x12345678); },
         "member \"a.txt\": its CRC-32 is " + crcText(text) + ", but its directory entry gives 12345678", "b.bin"},
        {"CRC of a stored member", [&](std::string& z) { both(z, 1, 14, 16, 0xabcdef); },
         "member \"b.bin\": its CRC-32 is " + crcText(std::string(300, 'b')) + ", but its directory entry gives 00abcdef", "a.txt"},
        {"data past the declared size", [&](std::string& z) { both(z, 0, 22, 24, n - 10); },
         "member \"a.txt\": its data goes on past the " + std::to_string(n - 10) + " bytes its directory entry declares",
         "b.bin"},
        {"data far past the declared size (beyond what the last read looks ahead)",
         [&](std::string& z) { both(z, 0, 22, 24, n - 2000); },
         "member \"a.txt\": its data goes on past the " + std::to_string(n - 2000) +
             " bytes its directory entry declares",
         "b.bin"},
        {"declared size larger than the data", [&](std::string& z) { both(z, 0, 22, 24, n + 10); },
         "member \"a.txt\": its data ends after " + std::to_string(n) + " bytes, short of the " + std::to_string(n + 10) +
             " bytes its directory entry declares",
         "b.bin"},
        {"deflate stream cut short",
         [&](std::string& z) {
             const uint64_t packed = layout.local[1] - payload;
             both(z, 0, 18, 20, packed - 20);
         },
         "member \"a.txt\": its deflate stream is cut short: its compressed bytes end after", "b.bin"},
        {"deflate stream damaged", [&](std::string& z) { z.replace(payload, 8, std::string(8, '\xff')); },
         "member \"a.txt\": its deflate stream is damaged after 0 bytes of data (invalid", "b.bin"},
    };
    // Read whole at once and in pieces smaller than the member: a small member is decoded whole
    // either way, and its faults are told alike.
    for (const auto& c : cases)
        for (size_t piece : {size_t{1} << 16, size_t{1000}}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            std::string z = intact;
            c.damage(z);
            Read r = readAll(z + "\n", piece);
            EXPECT_EQ(r.open, 0u) << r.message;
            EXPECT_EQ(r.firstFailure, ARC_E_DATA);
            EXPECT_NE(r.failureMessage.find("crafted.zip: " + c.cause), std::string::npos) << r.failureMessage;
            ArchiveHandle* a = openRead(dir_ + "/crafted.zip");
            ASSERT_NE(a, nullptr);
            ArchiveMember* m = nullptr;
            ASSERT_EQ(engine_->openMember(a, c.other, 5, &m), 0u);
            EXPECT_EQ(readMember(m, 4096), c.other[0] == 'a' ? text : std::string(300, 'b'));
            engine_->closeMember(m);
            engine_->closeArchive(a);
        }
}
