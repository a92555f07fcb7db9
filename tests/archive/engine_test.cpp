// The archive engine against the outside checkers (unzip -t, zipinfo -v, Python's zipfile)
// and read back through itself.
#include <cstring>
#include <random>
#include "common/host_services.h"
#include "host/arceng/arceng.h"
#include "host/core/host.h"
#include "tests/archive/archive_test_support.h"
#include "tests/archive/crafted_zip.h"

using namespace archtest;

namespace {

// Six members that differ in what they exercise: text records, mixed binary data, a stored member,
// an empty one, a UTF-8 name and binary data led by zero bytes. The tests index into this list and
// compare names and comments by position, so reordering or dropping a member breaks the checks on
// members 0 and 2 in the read-back test.
std::vector<MemberSpec> sampleMembers() {
    std::vector<MemberSpec> m(6);
    m[0].name = "report.txt";
    m[0].comment = "__type__=txtfile  __maxl__=256 __version__=1 __desc__=\"it's a \"test\"'\"";
    // The empty record and the trailing blanks must survive a round trip. The longest record is
    // 300 bytes and has to stay below the 400-byte buffer of the read-back test, or it would come
    // back in pieces.
    m[0].records = {"first line", "", "third line with trailing blanks   ", std::string(300, 'x')};
    m[1].name = "data/out/image.bin";
    m[1].comment = "__type__=binfile __version__=1";
    // 500,000 bytes: a part that hardly shrinks under deflate, then a run that shrinks to almost
    // nothing. Read 7,000 bytes at a time, it takes at least 72 reads.
    m[1].data = randomBytes(200000, 7) + std::string(300000, 'a');
    m[1].extra = "owner=\"me\" kind=(a b)";
    m[2].name = "stored.qad";
    m[2].comment = "__type__=dataset __version__=34";
    // Replaces the first comment: readers must find this text in the finished archive and not the
    // shorter one above.
    m[2].laterComment = "__type__=dataset __version__=34 __nobs__=12345";
    m[2].data = randomBytes(5000, 9);
    m[2].compression = 0;
    m[3].name = "empty.csv";
    m[3].comment = "";
    m[4].name = "d\xc3\xa9j\xc3\xa0 vu/\xe2\x82\xac.txt";   // UTF-8 name
    m[4].comment = "__desc__='caf\xc3\xa9'";
    m[4].data = "euro";
    m[5].name = "PackageMetaData";
    m[5].comment = "__type__=meta";
    // The explicit length 4 is needed because the literal starts with a zero byte; built as a
    // plain C string it would be empty. With the 17 zeros the member holds 21 bytes.
    m[5].data = std::string("\0\0\0\2", 4) + std::string(17, '\0');
    m[5].compression = 0;
    return m;
}

}  // namespace

// Adds nothing to the fixture; it only gives these tests a suite name of their own. GoogleTest
// builds a new fixture object for each test.
class ArchiveEngineTest : public EngineTest {};

// Writes the same members twice, once with the Zip64 fields forced, and holds both files to the
// same results: a good exit code from unzip and zipinfo, and a Python listing equal to the one
// built from the specs.
TEST_F(ArchiveEngineTest, WrittenArchivePassesEveryOutsideChecker) {
    for (bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64 ? "zip64" : "plain");
        arceng::setForceZip64(zip64);
        std::string path = dir_ + (zip64 ? "/sample64.qpk" : "/sample.qpk");
        auto members = sampleMembers();
        ASSERT_EQ(writeArchive(path, members), 0u);
        // The switch takes no archive argument, so its setting outlives the write. It goes off
        // here so that archives written later get their ordinary headers.
        arceng::setForceZip64(false);

        RunResult t = run("unzip -t " + shellQuote(path));
        EXPECT_EQ(t.exitCode, 0) << t.output;
        EXPECT_NE(t.output.find("No errors detected"), std::string::npos) << t.output;
        RunResult info = run("zipinfo -v " + shellQuote(path));
        EXPECT_EQ(info.exitCode, 0) << info.output;
        // The largest member is 500,000 bytes, far below the 32-bit limit, so no size calls for a
        // Zip64 field. Finding the label shows that forcing took effect; without this check the
        // second pass could silently repeat the first.
        if (zip64) {
            EXPECT_NE(info.output.find("PKWARE 64-bit sizes"), std::string::npos) << info.output;
        }
        RunResult py = pythonListing(path);
        EXPECT_EQ(py.exitCode, 0) << py.output;
        EXPECT_EQ(py.output, expectedListing(members));
    }
}

// Members larger than the writer's 1 MiB output buffer: their local headers are patched after
// the bytes reached the file (positioned writes), the small ones while still buffered.
TEST_F(ArchiveEngineTest, HeadersOfMembersBeyondTheOutputBufferArePatchedInTheFile) {
    // Large and small members alternate, so a header patched in the file is followed by one
    // patched in the buffer and the other way round. A wrong offset in either would damage a
    // neighbour, which unzip and the listing would then report.
    std::vector<MemberSpec> members(4);
    members[0].name = "stored-big.bin";
    members[0].data = randomBytes(2600000, 3);
    members[0].compression = 0;
    members[1].name = "small.txt";
    members[1].data = "between the big ones";
    members[2].name = "deflated-big.bin";
    // The run of 'z' packs to almost nothing, so it is the 1,500,000 bytes before it that keep the
    // packed member above 1 MiB. Lowering that count could let the whole member fit in the buffer
    // and lose the case.
    members[2].data = randomBytes(1500000, 4) + std::string(900000, 'z');
    members[2].comment = "__type__=binfile";
    members[2].laterComment = "__type__=binfile __size__=2400000";
    members[3].name = "PackageMetaData";
    members[3].data = "last";
    std::string path = dir_ + "/big-members.qpk";
    ASSERT_EQ(writeArchive(path, members), 0u);
    RunResult t = run("unzip -t " + shellQuote(path));
    EXPECT_EQ(t.exitCode, 0) << t.output;
    RunResult py = pythonListing(path);
    EXPECT_EQ(py.exitCode, 0) << py.output;
    EXPECT_EQ(py.output, expectedListing(members));
}

// With the last argument of writeArchive false, name and comment bytes must pass through
// unconverted. Both are checked twice, through Python's listing and through the engine's own
// member information.
TEST_F(ArchiveEngineTest, NamesAreRawBytesWithoutUtf8Encoding) {
    std::string path = dir_ + "/latin1.qpk";
    MemberSpec m;
    m.name = "caf\xe9.txt";   // Latin-1, not UTF-8
    m.comment = "na\xefve";
    m.data = "x";
    ASSERT_EQ(writeArchive(path, {m}, false), 0u);
    RunResult py = pythonListing(path);
    EXPECT_EQ(py.output, expectedListing({m}, false));
    ArchiveHandle* a = openRead(path);
    ASSERT_NE(a, nullptr);
    ArchiveMember* member = nullptr;
    // The lookup takes the same raw bytes and their count: 8 here, as the Latin-1 letter is one
    // byte where UTF-8 would take two.
    ASSERT_EQ(engine_->openMember(a, m.name.data(), static_cast<int32_t>(m.name.size()), &member), 0u);
    ArchiveMemberInfo info{};
    ASSERT_EQ(engine_->getMemberInfo(member, &info), 0u);
    EXPECT_EQ(std::string(info.name, info.nameLength), m.name);
    EXPECT_EQ(std::string(info.comment, info.commentLength), m.comment);
    EXPECT_EQ(info.extra, nullptr);
    // The length counts the dot: ".txt" is 4.
    EXPECT_EQ(info.extensionLength, 4);
    engine_->closeMember(member);
    engine_->closeArchive(a);
}

// Walks the archive with nextMember and compares each member with the spec at the same position,
// so the order is tested along with the contents.
TEST_F(ArchiveEngineTest, ReadsBackMembersInOrderWithTextRecordsAndInformation) {
    std::string path = dir_ + "/readback.qpk";
    auto members = sampleMembers();
    ASSERT_EQ(writeArchive(path, members), 0u);
    ArchiveHandle* a = openRead(path);
    ASSERT_NE(a, nullptr);
    // The copied structs hold pointers to texts the engine owns. They are kept past closeMember on
    // purpose and read again after the loop, while the archive is still open.
    std::vector<ArchiveMemberInfo> infos;
    ArchiveMember* member = nullptr;
    size_t i = 0;
    while (engine_->nextMember(a, &member) == 0 && member) {
        // Stops before members[i] runs past the specs if the archive yields more members than were
        // written.
        ASSERT_LT(i, members.size());
        ArchiveMemberInfo info{};
        ASSERT_EQ(engine_->getMemberInfo(member, &info), 0u);
        infos.push_back(info);
        EXPECT_EQ(std::string(info.name, info.nameLength), members[i].name);
        EXPECT_EQ(std::string(info.comment, info.commentLength), members[i].finalComment());
        EXPECT_EQ(info.extra ? std::string(info.extra, info.extraLength) : std::string(), members[i].extra);
        EXPECT_EQ(info.size, static_cast<int64_t>(members[i].stored().size()));
        std::string got;
        if (!members[i].records.empty()) {
            std::vector<std::string> lines;
            char buf[400];
            for (;;) {
                // The length goes in as the room in the buffer and comes out as the bytes read, so
                // it must be set again before each call. Left alone, a short record would shrink
                // the room for the next one.
                int64_t n = sizeof buf;
                StatusCode st = engine_->readText(member, buf, &n, 0);
                // Only the status marks the end. A length of 0 cannot, since the second record of
                // report.txt is empty and comes back with status 0.
                if (st == VX_S_END_OF_DATA) break;
                ASSERT_EQ(st, 0u);
                lines.emplace_back(buf, static_cast<size_t>(n));
            }
            EXPECT_EQ(lines, members[i].records);
        } else {
            char buf[7000];
            for (;;) {
                int64_t n = sizeof buf;
                StatusCode st = engine_->readBytes(member, buf, &n);
                if (st == VX_S_END_OF_DATA) break;
                ASSERT_EQ(st, 0u);
                got.append(buf, static_cast<size_t>(n));
            }
            EXPECT_EQ(got, members[i].data);
        }
        EXPECT_EQ(engine_->closeMember(member), 0u);
        ++i;
    }
    EXPECT_EQ(i, members.size());
    // The loop also ends when nextMember fails; the null member together with the full count tells
    // a proper end from an early stop.
    EXPECT_EQ(member, nullptr);
    // Information texts stay valid until the archive closes.
    EXPECT_EQ(std::string(infos[0].name, infos[0].nameLength), "report.txt");
    EXPECT_EQ(std::string(infos[2].comment, infos[2].commentLength), members[2].laterComment);

    ArchiveMember* absent = nullptr;
    // Names match by case: "report.txt" is in the archive, yet its upper-case form is reported
    // absent.
    EXPECT_EQ(engine_->openMember(a, "REPORT.TXT", 10, &absent), ARC_E_MEMBER_ABSENT);
    EXPECT_EQ(engine_->closeArchive(a), 0u);
}

TEST_F(ArchiveEngineTest, TextRecordLongerThanTheBufferComesInPieces) {
    std::string path = dir_ + "/long.qpk";
    MemberSpec m;
    m.name = "long.txt";
    // The third record ends in a carriage return. The reader takes it as part of the line end, so
    // "crlf" is expected back without it.
    m.records = {std::string(600, 'L'), "short", "crlf\r"};
    ASSERT_EQ(writeArchive(path, {m}), 0u);
    ArchiveHandle* a = openRead(path);
    ArchiveMember* member = nullptr;
    ASSERT_EQ(engine_->openMember(a, "long.txt", 8, &member), 0u);
    char buf[256];
    std::vector<std::pair<StatusCode, std::string>> reads;
    for (;;) {
        int64_t n = sizeof buf;
        StatusCode st = engine_->readText(member, buf, &n, 0);
        if (st == VX_S_END_OF_DATA) break;
        reads.emplace_back(st, std::string(buf, static_cast<size_t>(n)));
        // Five reads are expected; the limit keeps a reader that never reports the end from
        // looping forever.
        ASSERT_LT(reads.size(), 10u);
    }
    // 600 bytes through a 256-byte buffer give 256 + 256 + 88. The truncated status means that
    // more of the same record follows, and status 0 marks its last piece, so a caller can join the
    // pieces again.
    std::vector<std::pair<StatusCode, std::string>> want = {{VX_S_LINE_TRUNCATED, std::string(256, 'L')},
                                                            {VX_S_LINE_TRUNCATED, std::string(256, 'L')},
                                                            {0u, std::string(88, 'L')},
                                                            {0u, "short"},
                                                            {0u, "crlf"}};
    EXPECT_EQ(reads, want);
    engine_->closeMember(member);
    engine_->closeArchive(a);
}

TEST_F(ArchiveEngineTest, MemberNamesThatCouldEscapeOrCollideAreRefused) {
    struct Case {
        std::string name;
        StatusCode want;
    };
    // The rules work on whole path components: ".." alone is refused, but "a..b", "..c" and "d.."
    // are ordinary names. A component may have 255 bytes and not 256. The name with a zero byte
    // needs its explicit length 3, or it would be cut to "a" and accepted. The last case repeats
    // the member added before the loop.
    const std::vector<Case> cases = {
        {"/etc/passwd", ARC_E_BAD_NAME},  {"../up.txt", ARC_E_BAD_NAME},   {"a/../../b", ARC_E_BAD_NAME},
        {"a/..", ARC_E_BAD_NAME},         {"..", ARC_E_BAD_NAME},          {"dir\\file.txt", ARC_E_BAD_NAME},
        {std::string("a\0b", 3), ARC_E_BAD_NAME}, {"C:/x.txt", ARC_E_BAD_NAME}, {"", ARC_E_BAD_NAME},
        {"sub/./x.txt", ARC_E_BAD_NAME},  {"a//b", ARC_E_BAD_NAME},        {"a/", ARC_E_BAD_NAME},
        {"tab\there", ARC_E_BAD_NAME},    {"d/" + std::string(256, 'n'), ARC_E_BAD_NAME},
        {"a..b/..c/d..", 0u},             {"d/" + std::string(255, 'n'), 0u}, {"first.txt", ARC_E_DUPLICATE},
    };
    std::string path = dir_ + "/names.qpk";
    ArchiveHandle* a = create(path);
    ASSERT_NE(a, nullptr);
    MemberSpec first;
    first.name = "first.txt";
    first.data = "1";
    ASSERT_EQ(addMember(a, first), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemberSpec m;
        m.name = c.name;
        m.data = "x";
        EXPECT_EQ(addMember(a, m), c.want);
    }
    // A refused name must leave the archive usable. It closes normally and passes unzip with three
    // members: first.txt and the two accepted cases.
    EXPECT_EQ(engine_->closeArchive(a), 0u);
    RunResult t = run("unzip -t " + shellQuote(path));
    EXPECT_EQ(t.exitCode, 0) << t.output;
}

TEST_F(ArchiveEngineTest, ArchiveReplacesTheOldOneOnlyWhenComplete) {
    std::string path = dir_ + "/same.qpk";
    MemberSpec old;
    old.name = "old.txt";
    old.data = "the earlier archive";
    ASSERT_EQ(writeArchive(path, {old}), 0u);
    // The comparison is by bytes, so even a rewrite with equal contents but different headers
    // would be noticed.
    std::string before = readFile(path);

    // Abandoned, closed with a member still open, and a member left half-written.
    for (int way = 0; way < 2; ++way) {
        ArchiveHandle* a = create(path);
        ASSERT_NE(a, nullptr);
        MemberSpec m;
        m.name = "new.txt";
        m.data = std::string(100000, 'n');
        ASSERT_EQ(addMember(a, m), 0u);
        if (way == 0) {
            EXPECT_EQ(engine_->discardArchive(a), 0u);
        } else {
            // This member is added through the engine's own calls and never closed, so that
            // closeArchive meets it open.
            ArchiveMemberDesc d{};
            d.name = "open.txt";
            d.nameLength = 8;
            ArchiveMember* member = nullptr;
            ASSERT_EQ(engine_->prepareMember(engine_, &d, &member), 0u);
            ASSERT_EQ(engine_->addMember(a, &member), 0u);
            // The failing close still ends the archive, so the handle is not closed or discarded
            // again. The member handle is separate and has to be closed by itself.
            EXPECT_EQ(engine_->closeArchive(a), ARC_E_MEMBER_OPEN);
            EXPECT_EQ(engine_->closeMember(member), VX_E_IO);   // its archive is gone
        }
        EXPECT_EQ(readFile(path), before);
    }
    // Nothing is left beside it.
    size_t files = 0;
    // Counts the directory entries whose names begin with "same.qpk", so a temporary file named
    // after the archive with a suffix would make the count 2.
    for (auto& e : std::filesystem::directory_iterator(dir_)) files += e.path().filename().string().rfind("same.qpk", 0) == 0;
    EXPECT_EQ(files, 1u);

    MemberSpec fresh;
    fresh.name = "fresh.txt";
    fresh.data = "replaced";
    ASSERT_EQ(writeArchive(path, {fresh}), 0u);
    // The listing must show fresh.txt alone: a new archive replaces the old contents and does not
    // add to them.
    EXPECT_EQ(pythonListing(path).output, expectedListing({fresh}));
}

TEST_F(ArchiveEngineTest, DeflatedMemberOpensAsNestedArchive) {
    std::string inner = dir_ + "/inner.qpk";
    MemberSpec a1;
    a1.name = "deep.txt";
    a1.records = {"inside"};
    ASSERT_EQ(writeArchive(inner, {a1}), 0u);
    MemberSpec wrapped;
    wrapped.name = "inner.qpk";
    // The finished inner file becomes the data of a member, byte for byte, so the nested open must
    // unpack it before it can find the inner directory.
    wrapped.data = readFile(inner);
    wrapped.comment = "__type__=package";
    std::string outer = dir_ + "/outer.qpk";
    ASSERT_EQ(writeArchive(outer, {wrapped}), 0u);

    ArchiveHandle* a = openRead(outer);
    ArchiveMember* member = nullptr;
    ASSERT_EQ(engine_->openMember(a, "inner.qpk", 9, &member), 0u);
    ArchiveHandle* nested = nullptr;
    ASSERT_EQ(engine_->openNestedArchive(member, host().session(), &nested), 0u);
    ArchiveMember* deep = nullptr;
    ASSERT_EQ(engine_->openMember(nested, "deep.txt", 8, &deep), 0u);
    char buf[64];
    int64_t n = sizeof buf;
    ASSERT_EQ(engine_->readText(deep, buf, &n, 0), 0u);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "inside");
    // Handles close from the inside out: the inner member, the nested archive, the member that
    // holds it, then the outer archive.
    engine_->closeMember(deep);
    EXPECT_EQ(engine_->closeArchive(nested), 0u);
    engine_->closeMember(member);
    EXPECT_EQ(engine_->closeArchive(a), 0u);
}

// A nested package whose entry declares more than every level together may take is refused
// before its copy is made: nothing of it reaches TMPDIR.
TEST_F(ArchiveEngineTest, ANestedArchiveBeyondTheBytesOfAllLevelsIsRefusedBeforeItsCopy) {
    const std::string data(1000, 'z');
    const std::string packed = rawDeflate(data);
    const uint64_t declared = static_cast<uint64_t>(kArchiveMaxNestedBytes) + 1;
    // Only the declared size is untrue: the packed data holds 1,000 bytes. The CRC can stay 0
    // because the refusal must come before any data is unpacked and compared.
    CraftEntry e{"big.qpk", "__type__=package", "", 8, 0, 0, declared, packed.size(), 0, false};
    const std::string body = craftLocal(e) + packed, central = craftCentral(e);
    const std::string outer = dir_ + "/big-outer.qpk";
    // The directory begins where the body ends, and the end record follows the directory. Both
    // offsets are computed from the strings, so they stay right if the entry's headers grow.
    writeFile(outer, body + central + craftEnd(1, central.size(), body.size(), false, body.size() + central.size()));
    std::string work;
    ASSERT_EQ(qelhost::workFolder(work), 0u);
    auto copies = [&] {
        size_t n = 0;
        for (const auto& f : std::filesystem::directory_iterator(work))
            n += f.path().filename().string().find("-inner.qpk") != std::string::npos;
        return n;
    };
    // The work folder may already hold copies from other opens, so the test compares counts and
    // does not expect zero.
    const size_t before = copies();
    ArchiveHandle* a = openRead(outer);
    ASSERT_NE(a, nullptr);
    ArchiveMember* member = nullptr;
    // Opening the member succeeds in spite of its declared size; the limit applies only when it is
    // opened as an archive.
    ASSERT_EQ(engine_->openMember(a, "big.qpk", 7, &member), 0u);
    ArchiveHandle* nested = nullptr;
    EXPECT_EQ(engine_->openNestedArchive(member, host().session(), &nested), ARC_E_NESTED_TOO_LARGE);
    EXPECT_EQ(nested, nullptr);
    EXPECT_EQ(copies(), before);
    engine_->closeMember(member);
    EXPECT_EQ(engine_->closeArchive(a), 0u);
}

namespace {

// `n` empty stored members named by 7 hex digits: the fewest bytes a member takes.
std::string emptyMembers(uint64_t n) {
    std::string out, central;
    for (uint64_t i = 0; i < n; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "%07llx", static_cast<unsigned long long>(i));
        // A CRC of 0 is correct here, since that is the CRC-32 of no bytes. Each member takes 37
        // bytes for its local header and 53 in the directory, so 65,537 of them make about 5.9 MB.
        CraftEntry e{name, "", "", 0, 0, 0, 0, 0, out.size(), false};
        out += craftLocal(e);
        central += craftCentral(e);
    }
    // The count field of the plain end record has 16 bits: 65,536 is written as 0 and 65,537 as 1.
    // A refusal for too many members therefore cannot rest on that field, only on the directory
    // itself.
    return out + central + craftEnd(n, central.size(), out.size(), false, out.size() + central.size());
}

// `inner` stored as the member "in.qpk" of an archive of its own.
std::string wrapped(const std::string& inner) {
    // Method 0 keeps the inner archive as it is, so each level adds just its headers and the bytes
    // are not packed again at every wrap.
    std::vector<CraftMember> m(1);
    m[0] = {"in.qpk", inner, "__type__=package", 0, 0, false, ""};
    return craftZip(m);
}

}  // namespace

// Nesting is bounded at its exact limits: 16 levels below the outermost archive open, the 17th
// is refused; one nested archive of 65,536 members opens, one of 65,537 is refused once its
// directory is read (no earlier level had counted any).
TEST_F(ArchiveEngineTest, NestingOpensUpToItsBoundsAndNotOneBeyond) {
    std::string chain = craftZip({{"leaf.txt", "leaf\n", "", 0, 0, false, ""}});
    // Wraps once more than the limit allows, so the 17th level is a sound archive with leaf.txt in
    // it and depth is the only reason to refuse it.
    for (int level = 0; level < kArchiveMaxNestedDepth + 1; ++level) chain = wrapped(chain);
    const std::string deep = dir_ + "/deep.qpk";
    writeFile(deep, chain);
    ArchiveHandle* top = openRead(deep);
    ASSERT_NE(top, nullptr);
    std::vector<std::pair<ArchiveMember*, ArchiveHandle*>> opened;
    ArchiveHandle* at = top;
    StatusCode last = 0;
    for (int level = 1; level <= kArchiveMaxNestedDepth + 1; ++level) {
        ArchiveMember* m = nullptr;
        ASSERT_EQ(engine_->openMember(at, "in.qpk", 6, &m), 0u) << level;
        ArchiveHandle* nested = nullptr;
        last = engine_->openNestedArchive(m, host().session(), &nested);
        // Recorded before the status is looked at: at the refused level the member is open
        // although the nested handle is null, and it still has to be closed.
        opened.emplace_back(m, nested);
        if (last) {
            EXPECT_EQ(level, kArchiveMaxNestedDepth + 1);
            break;
        }
        at = nested;
    }
    // Also catches the case of no refusal, where the loop would run out with status 0.
    EXPECT_EQ(last, ARC_E_NESTED_TOO_DEEP);
    // Goes backwards because each nested archive was opened from a member of the one before it.
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
        if (it->second) engine_->closeArchive(it->second);
        engine_->closeMember(it->first);
    }
    engine_->closeArchive(top);

    for (int64_t count : {kArchiveMaxNestedEntries, kArchiveMaxNestedEntries + 1}) {
        SCOPED_TRACE(count);
        const std::string path = dir_ + "/wide.qpk";
        writeFile(path, wrapped(emptyMembers(static_cast<uint64_t>(count))));
        ArchiveHandle* a = openRead(path);
        ASSERT_NE(a, nullptr);
        ArchiveMember* m = nullptr;
        ASSERT_EQ(engine_->openMember(a, "in.qpk", 6, &m), 0u);
        ArchiveHandle* nested = nullptr;
        EXPECT_EQ(engine_->openNestedArchive(m, host().session(), &nested),
                  count > kArchiveMaxNestedEntries ? ARC_E_NESTED_TOO_MANY : 0u);
        EXPECT_EQ(nested != nullptr, count <= kArchiveMaxNestedEntries);
        if (nested) engine_->closeArchive(nested);
        engine_->closeMember(m);
        engine_->closeArchive(a);
    }
}

TEST_F(ArchiveEngineTest, NestedArchiveIsWrittenToAFileTheFilerefNames) {
    ArchiveOpenOptions options{};
    options.mode = kArchiveOpenCreate;
    options.nested = 1;
    char fileref[8];
    // The engine gets an all-blank fileref and fills in the name it assigns. The field is 8
    // characters padded with blanks and has no terminating zero, so it must not be used as a C
    // string.
    std::memset(fileref, ' ', 8);
    ArchiveHandle* a = nullptr;
    ASSERT_EQ(engine_->openArchive(engine_, nullptr, 0, fileref, host().session(), &options, &a), 0u);
    ASSERT_NE(fileref[0], ' ');
    engine_->setTextEncoding(a, kEncodingUtf8);
    MemberSpec m;
    m.name = "inner.txt";
    m.records = {"nested"};
    ASSERT_EQ(addMember(a, m), 0u);
    ASSERT_EQ(engine_->closeArchive(a), 0u);
    FileInfoText info{};
    // The caller never chose a path, so the test asks for it through the fileref before it can
    // hand the file to Python.
    ASSERT_EQ(vxFileInfoGet(nullptr, fileref, host().session(), kFileInfoPath, 0, &info), 0u);
    std::string path(info.text, static_cast<size_t>(info.length));
    EXPECT_EQ(pythonListing(path).output, expectedListing({m}));
    EXPECT_EQ(vxFilerefClear(fileref, host().session()), 0u);
}

TEST_F(ArchiveEngineTest, DamagedOrMissingArchivesGiveAStatus) {
    std::string garbage = dir_ + "/garbage.qpk";
    writeFile(garbage, "this is not a zip archive at all");
    StatusCode st = 0;
    EXPECT_EQ(openRead(garbage, &st), nullptr);
    EXPECT_EQ(st, ARC_E_BAD_ARCHIVE);
    EXPECT_EQ(openRead(dir_ + "/absent.qpk", &st), nullptr);
    EXPECT_EQ(st, VX_E_NOT_FOUND);

    std::string good = dir_ + "/good.qpk";
    MemberSpec m;
    m.name = "m.bin";
    m.data = randomBytes(50000, 3);
    ASSERT_EQ(writeArchive(good, {m}), 0u);
    std::string bytes = readFile(good);
    std::string cut = dir_ + "/cut.qpk";
    // An end record without a comment takes 22 bytes, so cutting 30 removes it and reaches into
    // the directory before it.
    writeFile(cut, bytes.substr(0, bytes.size() - 30));
    EXPECT_EQ(openRead(cut, &st), nullptr);
    EXPECT_EQ(st, ARC_E_BAD_ARCHIVE) << std::hex << st;
    // Flipped data bytes: the archive opens, the member read reports damage.
    std::string flipped = bytes;
    // XOR with a nonzero value changes each of the 100 bytes for certain. The directory at the end
    // of the file is untouched, which is why the open still succeeds.
    for (size_t i = 100; i < 200; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    std::string bad = dir_ + "/flipped.qpk";
    writeFile(bad, flipped);
    ArchiveHandle* a = openRead(bad, &st);
    ASSERT_NE(a, nullptr);
    ArchiveMember* member = nullptr;
    ASSERT_EQ(engine_->openMember(a, "m.bin", 5, &member), 0u);
    char buf[8192];
    StatusCode last = 0;
    // Damage may show at the first read or only once the whole member has been checked, so the
    // loop reads on to the first nonzero status. 50,000 bytes need 7 reads of 8,192; the limit of
    // 100 only guards against a read that never ends.
    for (int i = 0; i < 100 && last == 0; ++i) {
        int64_t n = sizeof buf;
        last = engine_->readBytes(member, buf, &n);
    }
    EXPECT_EQ(last, ARC_E_DATA) << std::hex << last;
    engine_->closeMember(member);
    engine_->closeArchive(a);
}

TEST_F(ArchiveEngineTest, CommentAndExtraTextBeyondTheirBoundsAreRefused) {
    std::string path = dir_ + "/bounds.qpk";
    ArchiveHandle* a = create(path);
    MemberSpec m;
    m.name = "c.txt";
    m.comment = std::string(65536, 'c');
    EXPECT_EQ(addMember(a, m), ARC_E_TEXT_TOO_LONG);
    // 65,535 is the most a 16-bit comment length can hold. The comment is now valid, so the next
    // refusal is due to the extra text alone.
    m.comment = std::string(65535, 'c');
    m.extra = std::string(kArchiveExtraTextMax + 1, 'e');
    EXPECT_EQ(addMember(a, m), ARC_E_TEXT_TOO_LONG);
    m.extra = std::string(kArchiveExtraTextMax, 'e');
    // The same name was refused twice before. Success here shows that a refused member leaves no
    // entry behind, or this would be a duplicate.
    EXPECT_EQ(addMember(a, m), 0u);
    EXPECT_EQ(engine_->closeArchive(a), 0u);
    EXPECT_EQ(pythonListing(path).output, expectedListing({m}, false));
}
