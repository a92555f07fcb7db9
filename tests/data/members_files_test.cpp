// Library members, catalogs and their 80-byte transport records, bound handles, filerefs and
// files of the DISK and TEMP engines.
#include <gtest/gtest.h>
#include <fstream>
#include "common/csv_writer.h"
#include "library_fixture.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"

using namespace qelhost::data;

namespace {

// These tests drive the host's member, catalog, transport, fileref, file, directory and CSV
// services against the scratch library "lib", which the base fixture assigns before a test and
// deletes after it. Tests mostly write through one interface and check through another, so that a
// fault shared by a writer and its own reader still shows. The transport callbacks get no context
// argument. They find their BoundStream through a name that the test binds first, so registering,
// binding and then exporting or importing must happen in that order. ASSERT guards steps whose
// handle or result later lines use, EXPECT the plain comparisons.
class MembersFiles : public datatest::LibraryTest {
protected:
    // Fills the fixed-width request. The type must supply eight readable bytes, as in "MDDB" with
    // four blanks, because eight are copied whatever its length. The name may have at most 32
    // characters, since nothing here cuts it.
    static MemberOpenRequest request(const char* name, const char* type8, int32_t access) {
        MemberOpenRequest r{};
        std::memcpy(r.library, "LIB     ", 8);
        r.nameLength = static_cast<uint16_t>(std::strlen(name));
        // The blanks go in before the name: the other way round they would wipe it out. The field
        // has no terminator, so nameLength tells where the name ends.
        std::memset(r.name, ' ', 32);
        std::memcpy(r.name, name, r.nameLength);
        std::memcpy(r.memberType, type8, 8);
        r.access = access;
        r.one = 1;
        r.pair1[0] = r.pair2[0] = r.pair3[0] = 3;
        return r;
    }
};

TEST_F(MembersFiles, MemberRecordsKeepTheirLengths) {
    MemberOpenRequest w = request("cube", "MDDB    ", kMemberAccessWrite);
    // A marker to be stored with the member. The read request below starts with zero here, so
    // finding 77 in it after the open shows that the open filled it in from the member.
    w.pair2[1] = 77;
    HostMember* m = nullptr;
    ASSERT_EQ(hostsvc::vxMemberOpen(&m, &w, 3), VX_OK);
    std::string a(1024, 'a'), b(1024, 'b'), c(100, 'c');
    for (auto* rec : {&a, &b, &c}) ASSERT_EQ(hostsvc::vxMemberWrite(m, rec->data(), static_cast<int32_t>(rec->size())), VX_OK);
    // Locked while it is written.
    MemberOpenRequest r = request("cube", "MDDB    ", kMemberAccessRead);
    HostMember* other = nullptr;
    // The writer still holds the member, so this open must fail, and there is no second handle to
    // close.
    EXPECT_EQ(hostsvc::vxMemberOpen(&other, &r, 3), VX_E_LOCKED);
    ASSERT_EQ(hostsvc::vxMemberClose(m, 8), VX_OK);
    ASSERT_EQ(hostsvc::vxMemberOpen(&m, &r, 3), VX_OK);
    EXPECT_EQ(r.pair2[1], 77);
    EXPECT_GT(r.stamp, 0);
    char buf[1024];
    int64_t pos = 0, before = 0;
    std::vector<int64_t> lengths;
    for (;;) {
        // The position is taken before and after each read because the read is given no place to
        // return a length. A full record is known to be 1024 bytes from VX_OK alone; for a short
        // one the difference counts, here 100 for the last record.
        hostsvc::vxMemberPosGet(m, &before);
        StatusCode st = hostsvc::vxMemberRead(m, buf, sizeof buf, nullptr);
        if (st == VX_S_END_OF_DATA) break;
        ASSERT_TRUE(st == VX_OK || st == VX_W_SHORT_RECORD) << st;
        hostsvc::vxMemberPosGet(m, &pos);
        lengths.push_back(st == VX_OK ? 1024 : pos - before);
    }
    EXPECT_EQ(lengths, (std::vector<int64_t>{1024, 1024, 100}));
    ASSERT_EQ(hostsvc::vxMemberClose(m, 8), VX_OK);
    std::vector<std::string> records;
    // The same member read as whole records, without a handle: the two full records and the short
    // one must not run together or be split.
    ASSERT_EQ(readMember("lib", "cube", "MDDB", records), VX_OK);
    EXPECT_EQ(records.size(), 3u);
    // The name exists, but a type of DATA cannot be opened through this interface, and the status
    // says so instead of reporting a missing member.
    MemberOpenRequest bad = request("cube", "DATA    ", kMemberAccessRead);
    EXPECT_EQ(hostsvc::vxMemberOpen(&m, &bad, 3), VX_E_NOT_SUPPORTED);
    // A name with a path in it is refused as a name, even for writing, so no member can be made
    // outside the library's folder.
    MemberOpenRequest evil = request("../cube", "MDDB    ", kMemberAccessWrite);
    EXPECT_EQ(hostsvc::vxMemberOpen(&m, &evil, 3), VX_E_BAD_NAME);
}

TEST_F(MembersFiles, DiscardingCloseKeepsTheMemberAsItWas) {
    MemberOpenRequest w = request("cube", "MDDB    ", kMemberAccessWrite);
    HostMember* m = nullptr;
    ASSERT_EQ(hostsvc::vxMemberOpen(&m, &w, 3), VX_OK);
    ASSERT_EQ(hostsvc::vxMemberWrite(m, "first", 5), VX_OK);
    ASSERT_EQ(hostsvc::vxMemberClose(m, 8), VX_OK);
    ASSERT_EQ(hostsvc::vxMemberOpen(&m, &w, 3), VX_OK);
    ASSERT_EQ(hostsvc::vxMemberWrite(m, "second", 6), VX_OK);
    // The discard bit is added to the 8 that ordinary closes pass; further down it is passed alone
    // and must work as well. The second open had begun a replacement, yet "first" has to be what
    // remains.
    ASSERT_EQ(hostsvc::vxMemberClose(m, 8 | kMemberCloseDiscard), VX_OK);
    std::vector<std::string> records;
    ASSERT_EQ(readMember("lib", "cube", "MDDB", records), VX_OK);
    EXPECT_EQ(records, (std::vector<std::string>{"first"}));
    // A member that never existed stays absent.
    MemberOpenRequest n = request("fresh", "MDDB    ", kMemberAccessWrite);
    ASSERT_EQ(hostsvc::vxMemberOpen(&m, &n, 3), VX_OK);
    ASSERT_EQ(hostsvc::vxMemberClose(m, kMemberCloseDiscard), VX_OK);
    EXPECT_NE(readMember("lib", "fresh", "MDDB", records), VX_OK);
}

// The record routines find their stream through a bound name, as the transports do.
struct BoundStream {
    std::string bytes;
    // Byte offset of the next record to hand out; only the source moves it.
    size_t pos = 0;
    int records = 0;
    // Number of records the sink takes before it refuses; negative means no limit. With 2, records
    // 0 and 1 are stored and the third call returns 1.
    int failAfter = -1;
};
// Export callback: looks up its stream by name at each call and appends one record. A nonzero
// return tells the export to stop.
int32_t boundSink(int32_t flag, const uint8_t* record) {
    void* rec = nullptr;
    int32_t id = 0;
    if (hostsvc::vxNameIdGet(nullptr, 0, "TEST_PUB_CAT", 12, &id, &rec)) return 1;
    auto* s = static_cast<BoundStream*>(rec);
    // A call with flag zero succeeds without touching the record. It comes before the limit check,
    // so it neither counts as a record nor triggers failAfter.
    if (!flag) return 0;
    if (s->failAfter >= 0 && s->records >= s->failAfter) return 1;
    s->bytes.append(reinterpret_cast<const char*>(record), kTransportRecordSize);
    s->records++;
    return 0;
}
// Import callback: hands out one record per call. The end of the stream is a return of 0 with
// delivered still 0, whereas a failed lookup returns 1, so the importer can tell the two apart.
int32_t boundSource(int32_t* delivered, uint8_t* record) {
    void* rec = nullptr;
    int32_t id = 0;
    *delivered = 0;
    if (hostsvc::vxNameIdGet(nullptr, 0, "TEST_RET_CAT", 12, &id, &rec)) return 1;
    auto* s = static_cast<BoundStream*>(rec);
    // Only the start of the record is checked against the end, so bytes must hold a whole number
    // of records.
    if (s->pos >= s->bytes.size()) return 0;
    std::memcpy(record, s->bytes.data() + s->pos, kTransportRecordSize);
    s->pos += kTransportRecordSize;
    *delivered = 1;
    return 0;
}

TEST_F(MembersFiles, CatalogsTravelAsTransportRecords) {
    // The entries are deliberately out of name order. BLOB holds a zero byte and bytes that are
    // not text, and its 304 bytes span several 80-byte records; EMPTY has no data at all.
    std::vector<CatalogEntry> entries = {
        {"PROG", "SOURCE", "A program", "data _null_; run;", 1.5, 2.5},
        {"BLOB", "BINARY", "", std::string("\0\x01\x02\xff", 4) + std::string(300, 'z'), 0, 0},
        {"EMPTY", "SOURCE", "nothing inside", "", 0, 0},
    };
    ASSERT_EQ(writeCatalog("lib", "mycat", entries), VX_OK);
    BoundStream out;
    int32_t id = 0;
    ASSERT_EQ(hostsvc::vxHandleRegister(nullptr, &id, &out, nullptr), VX_OK);
    ASSERT_EQ(hostsvc::vxNameBindId(nullptr, 1, "TEST_PUB_CAT", 12, id), VX_OK);
    TransportExportRequest ex{};
    std::memcpy(ex.library, "LIB     ", 8);
    ex.nameLength = 5;
    std::memset(ex.name, ' ', 32);
    std::memcpy(ex.name, "mycat", 5);
    std::memset(ex.blanks, ' ', 8);
    ex.recordCount = 256;
    ex.memberType = kTransportMemberCatalog;
    ex.one = 1;
    ASSERT_EQ(hostsvc::vxTransportExport(&ex, boundSink, 96, "    "), VX_OK);
    EXPECT_EQ(out.bytes.size() % 80, 0u);
    EXPECT_GT(out.records, 4);
    // A sink that stops makes the export fail.
    BoundStream partial;
    partial.failAfter = 2;
    int32_t pid = 0;
    ASSERT_EQ(hostsvc::vxHandleRegister(nullptr, &pid, &partial, nullptr), VX_OK);
    // The name is bound again while the first handle is still registered, and must now lead to
    // partial. If it still led to out, which has no limit, the export would succeed.
    ASSERT_EQ(hostsvc::vxNameBindId(nullptr, 1, "TEST_PUB_CAT", 12, pid), VX_OK);
    EXPECT_NE(hostsvc::vxTransportExport(&ex, boundSink, 96, "    "), VX_OK);
    hostsvc::vxHandleUnregister(nullptr, pid);
    hostsvc::vxHandleUnregister(nullptr, id);
    int32_t none = 0;
    void* gone = nullptr;
    // With both handles unregistered the name must resolve to nothing, so a binding does not
    // outlive its handle.
    EXPECT_NE(hostsvc::vxNameIdGet(nullptr, 0, "TEST_PUB_CAT", 12, &none, &gone), VX_OK);
    // Import into a new catalog.
    BoundStream in{out.bytes};
    ASSERT_EQ(hostsvc::vxHandleRegister(nullptr, &id, &in, nullptr), VX_OK);
    ASSERT_EQ(hostsvc::vxNameBindId(nullptr, 1, "TEST_RET_CAT", 12, id), VX_OK);
    TransportImportRequest im{};
    std::memcpy(im.library, "LIB     ", 8);
    im.nameLength = 5;
    std::memset(im.name, ' ', 32);
    std::memcpy(im.name, "copy1", 5);
    std::memset(im.blanks, ' ', 8);
    im.memberType = kTransportMemberCatalog;
    ASSERT_EQ(hostsvc::vxTransportImport(&im, boundSource), VX_OK);
    std::vector<CatalogEntry> back;
    ASSERT_EQ(readCatalog("lib", "copy1", back), VX_OK);
    ASSERT_EQ(back.size(), 3u);
    // The catalog comes back in name order: BLOB, EMPTY, PROG. Index 0 is therefore entries[1],
    // and index 2 is entries[0].
    EXPECT_EQ(back[0].name, "BLOB");
    EXPECT_EQ(back[0].data, entries[1].data);
    EXPECT_EQ(back[2].description, "A program");
    EXPECT_EQ(back[2].created, 1.5);
    // Damaged records are refused, and nothing is made.
    BoundStream bad{std::string(160, 'x')};
    ASSERT_EQ(hostsvc::vxHandleRegister(nullptr, &id, &bad, nullptr), VX_OK);
    ASSERT_EQ(hostsvc::vxNameBindId(nullptr, 1, "TEST_RET_CAT", 12, id), VX_OK);
    // The new name also has five letters, so nameLength and the blank padding stay right.
    std::memcpy(im.name, "copy2", 5);
    // The source delivers both 80-byte records without error, so the refusal must come from their
    // content.
    EXPECT_NE(hostsvc::vxTransportImport(&im, boundSource), VX_OK);
    EXPECT_NE(readCatalog("lib", "copy2", back), VX_OK);
}

TEST_F(MembersFiles, TextAndBinaryFiles) {
    char ref[8];
    // A blank name asks the assignment to make one up and put it in these eight bytes, which have
    // no terminator.
    std::memset(ref, ' ', 8);
    std::string path = dir_ + "/notes.txt";
    ASSERT_EQ(hostsvc::vxExtFilerefAssign(ref, nullptr, "DISK    ", path.data(), static_cast<int32_t>(path.size()), nullptr), VX_OK);
    EXPECT_EQ(ref[0], '#');   // a generated name
    FileOpenBlock w{};
    w.mode = kFileOpenWrite;
    w.dataForm = kFileFormText;
    // Given as a negative number, but the information call below must report it as 80.
    w.recordLength = -80;
    w.recordForm = kFileRecordText;
    HostFile* f = nullptr;
    ASSERT_EQ(hostsvc::vxExtFileOpen(&f, ref, nullptr, &w), VX_OK);
    int32_t rl = 0;
    ASSERT_EQ(hostsvc::vxExtFileInfoGet(f, ref, nullptr, kFileInfoRecordLength, 0, &rl), VX_OK);
    EXPECT_EQ(rl, 80);
    for (const char* line : {"first", "", "a much longer third line"}) ASSERT_EQ(f->write(f, line, static_cast<int32_t>(std::strlen(line))), VX_OK);
    ASSERT_EQ(hostsvc::vxExtFileClose(f), VX_OK);
    FileOpenBlock r{};
    r.mode = kFileOpenRead;
    r.dataForm = kFileFormText;
    r.recordForm = kFileRecordText;
    ASSERT_EQ(hostsvc::vxExtFileOpen(&f, ref, nullptr, &r), VX_OK);
    char buf[10];
    int32_t n = 0;
    EXPECT_EQ(f->read(f, buf, 10, &n), VX_OK);
    EXPECT_EQ(std::string(buf, n), "first");
    EXPECT_EQ(f->read(f, buf, 10, &n), VX_OK);
    EXPECT_EQ(n, 0);
    // The buffer takes ten of the line's 24 characters. The rest is dropped, not kept for the next
    // read, which finds the end of the data.
    EXPECT_EQ(f->read(f, buf, 10, &n), VX_S_LINE_TRUNCATED);
    EXPECT_EQ(std::string(buf, n), "a much lon");
    EXPECT_EQ(f->read(f, buf, 10, &n), VX_S_END_OF_DATA);
    ExtFileInfo info{};
    ASSERT_EQ(hostsvc::vxExtFileInfoGet(f, ref, nullptr, kFileInfoDisk, 0, &info), VX_OK);
    EXPECT_EQ(std::string(info.fileName.text, info.fileName.length), "notes.txt");
    // Each line is followed by one line-end byte: 5+1, 0+1 and 24+1 make 32.
    EXPECT_EQ(info.size, 32);
    ASSERT_EQ(hostsvc::vxExtFileClose(f), VX_OK);
    FileInfoText p{};
    // The path belongs to the fileref, so it can be asked for with no file open.
    ASSERT_EQ(hostsvc::vxExtFileInfoGet(nullptr, ref, nullptr, kFileInfoPath, 0, &p), VX_OK);
    EXPECT_EQ(std::string(p.text, p.length), path);
    // TEMP: a work-directory file, gone when the fileref is cleared; item 5 is not available.
    char temp[8] = {};
    // This name starts as zero bytes instead of blanks, which must be accepted too.
    ASSERT_EQ(hostsvc::vxExtFilerefAssign(temp, nullptr, "TEMP    ", nullptr, 0, nullptr), VX_OK);
    FileOpenBlock bw{};
    bw.mode = kFileOpenWrite;
    bw.dataForm = kFileFormBinary;
    bw.recordLength = 256;
    bw.recordForm = kFileRecordBinary;
    ASSERT_EQ(hostsvc::vxExtFileOpen(&f, temp, nullptr, &bw), VX_OK);
    std::string block(1000, '\x7f');
    ASSERT_EQ(f->write(f, block.data(), 1000), VX_OK);
    EXPECT_EQ(hostsvc::vxExtFileInfoGet(f, temp, nullptr, kFileInfoDisk, 0, &info), VX_S_NOT_AVAILABLE);
    ASSERT_EQ(hostsvc::vxExtFileInfoGet(f, temp, nullptr, kFileInfoGeneral, 0, &info), VX_OK);
    // Copied now because the path is needed after the file is closed and the fileref cleared.
    std::string tempPath(info.path.text, info.path.length);
    EXPECT_EQ(tempPath.rfind(host_->workDir(), 0), 0u);
    ASSERT_EQ(hostsvc::vxExtFileClose(f), VX_OK);
    bw.mode = kFileOpenRead;
    ASSERT_EQ(hostsvc::vxExtFileOpen(&f, temp, nullptr, &bw), VX_OK);
    char big[400];
    std::vector<int32_t> sizes;
    while (f->read(f, big, 400, &n) == VX_OK) sizes.push_back(n);
    // The 1000 bytes went out in one write with a record length of 256, but binary reads follow
    // the buffer size alone. The short last piece still returns VX_OK.
    EXPECT_EQ(sizes, (std::vector<int32_t>{400, 400, 200}));
    ASSERT_EQ(hostsvc::vxExtFileClose(f), VX_OK);
    ASSERT_EQ(hostsvc::vxExtFilerefClear(temp, nullptr), VX_OK);
    EXPECT_FALSE(std::filesystem::exists(tempPath));
    EXPECT_EQ(hostsvc::vxExtFileOpen(&f, temp, nullptr, &bw), VX_E_NO_FILEREF);
    // Deleting removes the file but leaves the fileref assigned, which is why the clear after it
    // still succeeds. For TEMP, the clear itself removed the file.
    ASSERT_EQ(hostsvc::vxFilerefDelete(ref, nullptr), VX_OK);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(hostsvc::vxFilerefClear(ref, nullptr), VX_OK);
}

TEST_F(MembersFiles, PathsAndDirectories) {
    char name[260], dirBuf[260];
    int32_t nl = 0, dl = 0;
    const char* p = "/a/b/pkg.qpk";
    ASSERT_EQ(hostsvc::vxPathSplit(p, 12, name, 260, &nl, dirBuf, 260, &dl), VX_OK);
    EXPECT_EQ(std::string(name, nl), "pkg.qpk");
    EXPECT_EQ(std::string(dirBuf, dl), "/a/b");
    // A path ending in a slash has no file name to split off, which is reported as not available.
    EXPECT_EQ(hostsvc::vxPathSplit("/a/b/", 5, name, 260, &nl, dirBuf, 260, &dl), VX_S_NOT_AVAILABLE);
    int32_t n = 0;
    // With no directory given the path falls in the work directory, and the type PKGSTORE supplies
    // the extension .qpk.
    ASSERT_EQ(hostsvc::vxPathBuild(name, 260, &n, "pkg", 3, "PKGSTORE", nullptr, 0), VX_OK);
    EXPECT_EQ(std::string(name, n), host_->workDir() + "/pkg.qpk");
    // The temporary stream closes at the end of this statement, so the file is there before the
    // directory is opened.
    std::ofstream(dir_ + "/there.qpk") << "x";
    HostDir* d = nullptr;
    ASSERT_EQ(hostsvc::vxDirOpen(&d, dir_.data(), static_cast<int32_t>(dir_.size())), VX_OK);
    EXPECT_EQ(hostsvc::vxDirMemberExists(d, "there", 5, "PKGSTORE"), VX_OK);
    EXPECT_EQ(hostsvc::vxDirMemberExists(d, "absent", 6, "PKGSTORE"), VX_E_NOT_FOUND);
    hostsvc::vxDirClose(d);
}

TEST_F(MembersFiles, HostCsvFilesRoundTrip) {
    DataSetSpec s;
    // The label holds a comma, and the values below a quote and a comma, so each must be quoted in
    // the file.
    s.variables = {{"k", kVarNumeric, 8, "Key"}, {"t", kVarCharacter, 8, "Text, quoted"}};
    s.rows = {{1.0, std::string("a\"b")}, {2.5, std::string("x,y")}};
    ASSERT_EQ(createDataSet("lib", "src", s), VX_OK);
    std::string path = dir_ + "/src.csv";
    ASSERT_EQ(exportCsv("lib", "src", path), VX_OK);
    int rc = -1;
    // Python's reading of the file checks the export independently of importCsv, which could share
    // a mistake with exportCsv. The first two rows are the names and the labels.
    std::string got = datatest::run("/usr/bin/python3 " QEL_DATA_TEST_DIR "/csv_check.py read " + path + " , utf-8", &rc);
    ASSERT_EQ(rc, 0) << got;
    EXPECT_EQ(got, R"([["k", "t"], ["Key", "Text, quoted"], ["1", "a\"b"], ["2.5", "x,y"]])");
    ASSERT_EQ(importCsv("lib", "back", path), VX_OK);
    DataSetSpec b;
    ASSERT_EQ(readDataSet("lib", "back", b), VX_OK);
    ASSERT_EQ(b.rows.size(), 2u);
    EXPECT_EQ(b.variables[1].label, "Text, quoted");
    // std::get throws if the column came back as text, so this also checks that the import
    // recognised k as numeric.
    EXPECT_EQ(std::get<double>(b.rows[1][0]), 2.5);
    EXPECT_EQ(std::get<std::string>(b.rows[0][1]), "a\"b");
}

// Trailing blanks neither widen a character column nor reach the exported text; leading
// blanks stay, and a value that needs no quotes gets none.
TEST_F(MembersFiles, HostCsvTrailingBlanks) {
    std::string path = dir_ + "/blanks.csv";
    std::ofstream(path) << "t,n\n  ab   ,1\n   ,2\nabc,3.5\n";
    ASSERT_EQ(importCsv("lib", "blanks", path, 0, kCsvNoLabelsRow), VX_OK);
    DataSetSpec b;
    ASSERT_EQ(readDataSet("lib", "blanks", b), VX_OK);
    ASSERT_EQ(b.variables.size(), 2u);
    // "  ab   " keeps its two leading blanks and loses the trailing ones, which makes it the
    // widest value at 4; "abc" needs 3 and the blank value none.
    EXPECT_EQ(b.variables[0].length, 4);
    EXPECT_EQ(b.variables[0].type, kVarCharacter);
    EXPECT_EQ(b.variables[1].type, kVarNumeric);
    std::string out = dir_ + "/blanks_out.csv";
    ASSERT_EQ(exportCsv("lib", "blanks", out, 0, kCsvNoLabelsRow), VX_OK);
    // Binary mode keeps the carriage returns visible on every platform. The input had bare line
    // feeds, the export writes both characters.
    std::ifstream in(out, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "t,n\r\n  ab,1\r\n,2\r\nabc,3.5\r\n");
}

}  // namespace
