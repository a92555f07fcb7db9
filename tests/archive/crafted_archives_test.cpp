// Archives made to make a reader write more than they hold, or one member's bytes under another's
// name: each is refused at open naming what is wrong, or read for exactly what its members
// declare. The bytes a full read hands out are counted.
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
std::string duplicateNames() {
    std::string a = "first\n", b = "second\n";
    CraftEntry ea = stored("same.txt", a, 0);
    std::string body = craftLocal(ea) + a;
    CraftEntry eb = stored("same.txt", b, body.size());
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

}  // namespace

class CraftedArchiveTest : public EngineTest {
protected:
    struct Read {
        StatusCode open = 0;
        std::string message;    // the open's message
        int64_t bytes = 0;      // handed out by reading every member to its end
        StatusCode firstFailure = 0;
    };
    Read readAll(const std::string& bytes) {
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
            std::vector<char> buf(1 << 16);
            for (;;) {
                int64_t n = static_cast<int64_t>(buf.size());
                StatusCode st = engine_->readBytes(m, buf.data(), &n);
                if (st) {
                    if (st != VX_S_END_OF_DATA && !r.firstFailure) r.firstFailure = st;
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
        {"duplicate names", duplicateNames, ARC_E_BAD_ARCHIVE, "two members are named \"same.txt\"", 0},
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
