// Damaged library member and catalog images, and archives damaged at the zip level: each
// answers a clear status and creates nothing in the target library.
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"
#include "tests/zipget/zipget_test_support.h"

using namespace zgtest;
namespace qd = qelhost::data;

namespace {

// Writes the low 32 bits, highest byte first: 7 gives 00 00 00 07 and -5 gives FF FF FF FB.
std::string be32(int64_t v) {
    std::string s;
    for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>((static_cast<uint32_t>(v) >> sh) & 0xff);
    return s;
}

// A library member image: wire type, stored name, the 102-byte attribute block, chunks.
std::string memberImage(int32_t wire, const std::vector<std::string>& chunks, int64_t lieAboutChunk = INT64_MIN) {
    // The head is 4 + 4 + 4 + 102 = 114 bytes, so the first chunk length stands at offset 114.
    std::string s = be32(wire) + be32(4) + "CUBE" + std::string(102, '\0');
    // INT64_MIN means that each length is the true one. Another value replaces the length of every
    // chunk while the bytes stay as they are.
    for (const auto& c : chunks) s += be32(lieAboutChunk != INT64_MIN ? lieAboutChunk : static_cast<int64_t>(c.size())) + c;
    return s;
}

// Builds the int32 12, then 80-byte records filled with A, B, C and so on, starting over after Z.
// The extra bytes form a tail that is no whole record when there are fewer than 80 of them.
std::string catalogImage(size_t records, size_t extraBytes) {
    std::string s = be32(12);
    for (size_t i = 0; i < records; ++i) s += std::string(80, static_cast<char>('A' + i % 26));
    return s + std::string(extraBytes, '#');
}

}  // namespace

class DamagedImageTest : public ZipgetTest {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on TLIB being
    // assigned.
    void SetUp() override {
        ZipgetTest::SetUp();
        ASSERT_EQ(qd::assignLibrary("TLIB", dir_ + "/lib"), VX_OK);
    }
    // Packs one member into a new archive, opens it and returns its first entry. A failed open is
    // recorded without stopping the test, because ASSERT needs a void function. Callers must
    // therefore check for null before using the entry.
    PackageEntry* single(const std::string& archive, const std::string& member, const std::string& comment,
                         const std::string& data) {
        PackageHandle* p = nullptr;
        EXPECT_EQ(open(makeArchive(archive, metadataV2(), {{member, comment, data}}), &p), VX_OK);
        return p ? p->entries : nullptr;
    }
};

TEST_F(DamagedImageTest, LibraryMembers) {
    PackageEntry* good = single("m-good.qpk", "cube.qam", "__type__=mddb __version__=1",
                                memberImage(7, {"abc", std::string(1024, 'x'), "tail"}));
    ASSERT_NE(good, nullptr);
    // Length 0 with a null name asks for no target name, and the member is then found as CUBE. The
    // library name is padded with blanks to eight characters.
    ASSERT_EQ(ops_.retrieveMember(inst_, good, "TLIB    ", 0, nullptr), VX_OK);
    std::vector<std::string> records;
    ASSERT_EQ(qd::readMember("TLIB", "CUBE", "MDDB", records), VX_OK);
    EXPECT_EQ(records, (std::vector<std::string>{"abc", std::string(1024, 'x'), "tail"}));

    // Each image breaks one thing. The lengths claim more than is there (1 << 20 for three bytes,
    // 100000 for one) or are negative. The last image is 129 bytes whole and is cut to 128, so its
    // final chunk declares four bytes and holds "tai".
    struct Case {
        const char* what;
        std::string image;
        StatusCode expected;
    } cases[] = {
        {"wire type", memberImage(4, {"abc"}), PUB_E_NOT_DATASET_ENTRY},
        {"chunk past the buffer", memberImage(7, {"abc"}, 1 << 20), PUB_E_IMAGE_DAMAGED},
        {"negative chunk", memberImage(7, {"abc"}, -5), PUB_E_IMAGE_DAMAGED},
        {"name past the buffer", be32(7) + be32(100000) + "x", PUB_E_IMAGE_DAMAGED},
        {"cut head", be32(7), PUB_E_IMAGE_DAMAGED},
        {"last chunk one byte short", memberImage(7, {"abc", "tail"}).substr(0, 4 + 4 + 4 + 102 + 4 + 3 + 4 + 3),
         PUB_E_IMAGE_DAMAGED},
    };
    for (const auto& c : cases) {
        PackageEntry* e = single(std::string("m-") + c.what + ".qpk", "bad.qam", "__type__=mddb", c.image);
        ASSERT_NE(e, nullptr);
        StatusCode st = ops_.retrieveMember(inst_, e, "TLIB    ", 3, "BAD");
        EXPECT_TRUE(statusIs(st, c.expected)) << c.what << " " << std::hex << st;
    }
}

TEST_F(DamagedImageTest, Catalogs) {
    // 250 records: three member reads of at most 8000 bytes, records cut at block ends carried over.
    // An image without records (the int32 12 alone) is an empty catalog.
    PackageEntry* empty = single("c-empty.qpk", "fmts.qac", "__type__=catalog __version__=1", catalogImage(0, 0));
    ASSERT_NE(empty, nullptr);
    // The image carries no name, so FMTS, under which the catalog is read back, comes from the
    // member name fmts.qac.
    EXPECT_EQ(ops_.retrieveCatalog(inst_, empty, "TLIB    ", 0, nullptr), VX_OK);
    // Starts with one entry, so that the empty result below shows that readCatalog cleared the
    // vector and did not just leave it alone.
    std::vector<qd::CatalogEntry> none{{}};
    EXPECT_EQ(qd::readCatalog("TLIB", "FMTS", none), VX_OK);
    EXPECT_TRUE(none.empty());

    // Three whole records and 17 stray bytes: 4 + 240 + 17 = 261 bytes.
    PackageEntry* partial = single("c-partial.qpk", "p.qac", "__type__=catalog", catalogImage(3, 17));
    ASSERT_NE(partial, nullptr);
    StatusCode st = ops_.retrieveCatalog(inst_, partial, "TLIB    ", 4, "PART");
    EXPECT_TRUE(statusIs(st, PUB_E_CATALOG_TRANSPORT)) << std::hex << st;

    // The leading number is 4 where a catalog has 12. The two-byte image below is too short to
    // hold that number at all and gets the same status.
    PackageEntry* notCatalog = single("c-ds.qpk", "d.qac", "__type__=catalog", be32(4) + std::string(100, '\0'));
    ASSERT_NE(notCatalog, nullptr);
    EXPECT_TRUE(statusIs(ops_.retrieveCatalog(inst_, notCatalog, "TLIB    ", 2, "DS"), PUB_E_NOT_CATALOG_ENTRY));
    PackageEntry* shortOne = single("c-short.qpk", "s.qac", "__type__=catalog", "ab");
    ASSERT_NE(shortOne, nullptr);
    EXPECT_TRUE(statusIs(ops_.retrieveCatalog(inst_, shortOne, "TLIB    ", 2, "SH"), PUB_E_NOT_CATALOG_ENTRY));
    // The image is well formed here. Only the version in the member comment differs from the
    // version 1 accepted above.
    PackageEntry* v16 = single("c-v16.qpk", "v.qac", "__type__=catalog __version__=16", catalogImage(1, 0));
    ASSERT_NE(v16, nullptr);
    EXPECT_TRUE(statusIs(ops_.retrieveCatalog(inst_, v16, "TLIB    ", 2, "VV"), PUB_E_ENTRY_VERSION));
}

TEST_F(DamagedImageTest, ArchivesDamagedAtTheZipLevel) {
    std::string good = makeArchive("zipgood.qpk", metadataV2("abstract"), {{"a.bin", "__type__=binfile", std::string(5000, 'a')},
                                                                           {"b.txt", "", "bee\n"}});
    std::string bytes = readFile(good);
    // A zip reader starts from the end record, which even a cut of 10 bytes damages. 30 bytes
    // leave just the fixed part of the first local header, and 0 leaves an empty file.
    for (size_t cut : {bytes.size() / 2, bytes.size() - 10, size_t{30}, size_t{0}}) {
        std::string path = dir_ + "/cut-" + std::to_string(cut) + ".qpk";
        writeFile(path, bytes.substr(0, cut));
        PackageHandle* p = nullptr;
        StatusCode st = open(path, &p);
        EXPECT_TRUE(statusIs(st, ARC_E_BAD_ARCHIVE)) << cut << " " << std::hex << st;
        EXPECT_EQ(p, nullptr) << cut;
    }
    // Damaged member data: the directory is intact, the compressed bytes are not.
    std::string flipped = bytes;
    // Local headers come before the central directory, so the first hit is the name in front of
    // the member's data. Starting 20 bytes on clears the 15 characters of that name.
    size_t at = flipped.find("PackageMetaData");
    ASSERT_NE(at, std::string::npos);
    for (size_t i = at + 20; i < at + 40 && i < flipped.size(); ++i) flipped[i] = static_cast<char>(~flipped[i]);
    std::string path = dir_ + "/flipped.qpk";
    writeFile(path, flipped);
    PackageHandle* p = nullptr;
    // The end record is still good, so the failure shows up only when the metadata is read during
    // open, and its status differs from that of the cut archives.
    StatusCode st = open(path, &p);
    EXPECT_TRUE(statusIs(st, PUB_E_IMAGE_DAMAGED)) << std::hex << st;
    EXPECT_EQ(p, nullptr);
}

namespace {
// Sets a 32-bit field of the member named `name` in its local and its central header.
void patchField(std::string& zip, const std::string& name, size_t localAt, size_t centralAt, uint32_t value) {
    // Walks all places where the signature occurs and patches those whose name field begins with
    // the given name. Offsets count from the signature. As the comparison covers only name.size()
    // characters, no member name in the archive may be the start of another.
    auto patch = [&](const char* signature, size_t fieldAt, size_t nameAt) {
        for (size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
            if (zip.compare(at + nameAt, name.size(), name) != 0) continue;
            // Zip fields are little-endian: 1000 is written as E8 03 00 00.
            for (int i = 0; i < 4; ++i) zip[at + fieldAt + i] = static_cast<char>((value >> (8 * i)) & 0xff);
        }
    };
    patch("PK\x03\x04", localAt, 30);
    patch("PK\x01\x02", centralAt, 46);
}
// Changes the uncompressed size only. The compressed size stays true, so the member's data can
// still be located.
void declareSize(std::string& zip, const std::string& name, uint32_t size) { patchField(zip, name, 22, 24, size); }
void declareCrc(std::string& zip, const std::string& name, uint32_t crc) { patchField(zip, name, 14, 16, crc); }
}  // namespace

TEST_F(DamagedImageTest, MemberWhoseDataDoesNotMatchItsCrcIsRefused) {
    // The deflate stream is sound and of the declared size; only the checksum disagrees.
    std::string path = makeArchive("crc.qpk", metadataV2(), {{"c.bin", "__type__=binfile", std::string(70000, 'c')},
                                                             {"c.txt", "__type__=txtfile", "line one\nline two\n"}});
    std::string bytes = readFile(path);
    declareCrc(bytes, "c.bin", 0x12345678);
    declareCrc(bytes, "c.txt", 0x12345678);
    writeFile(path, bytes);
    PackageHandle* p = nullptr;
    // Opening succeeds although two checksums are wrong; the mismatch is reported when each member
    // is retrieved.
    ASSERT_EQ(open(path, &p), VX_OK);
    // One binary and one text member, so both kinds of retrieval have to report the mismatch.
    for (const char* member : {"c.bin", "c.txt"}) {
        std::string out = dir_ + "/" + member + ".out";
        StatusCode st = ops_.retrieveFile(inst_, entryNamed(p, member), static_cast<int32_t>(out.size()), out.data(),
                                          kTargetPath);
        EXPECT_TRUE(statusIs(st, ARC_E_DATA)) << member << " " << std::hex << st;
    }
}

TEST_F(DamagedImageTest, MemberInflatingPastItsDeclaredSizeStopsThere) {
    // 4 MiB of zeros deflate to a few KiB; the directory claims 1,000 bytes.
    std::string path = makeArchive("bomb.qpk", metadataV2(), {{"bomb.bin", "__type__=binfile", std::string(4 << 20, '\0')},
                                                              {"bomb.txt", "__type__=txtfile", std::string(4 << 20, 'x')}});
    std::string bytes = readFile(path);
    declareSize(bytes, "bomb.bin", 1000);
    declareSize(bytes, "bomb.txt", 1000);
    writeFile(path, bytes);
    PackageHandle* p = nullptr;
    ASSERT_EQ(open(path, &p), VX_OK);
    for (const char* member : {"bomb.bin", "bomb.txt"}) {
        std::string out = dir_ + "/" + member + ".out";
        StatusCode st = ops_.retrieveFile(inst_, entryNamed(p, member), static_cast<int32_t>(out.size()), out.data(),
                                          kTargetPath);
        EXPECT_TRUE(statusIs(st, ARC_E_DATA)) << member << " " << std::hex << st;
        // The output file may be absent, which counts as 0 bytes. If it exists, it must not hold
        // more than the declared 1000.
        EXPECT_LE(std::filesystem::exists(out) ? std::filesystem::file_size(out) : 0, 1000u) << member;
    }
}

// The explicit length 15 keeps the NUL in the data: 10 characters, the NUL and "tail". A plain
// literal would end at the NUL and test nothing.
TEST_F(DamagedImageTest, ReferenceTextEndsAtItsFirstNul) {
    // The text is handed out NUL-terminated and freed by its length: bytes after a NUL inside
    // it would make that length wrong.
    PackageEntry* e = single("ref-nul.qpk", "qel001.ref", "__type__=referen __version__=1 __refType__=URL",
                             std::string("http://a/b\0tail", 15));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->area.reference.text), "http://a/b");
    EXPECT_EQ(e->area.reference.textLength, 10);
    uint32_t kind = 0;
    char* text = nullptr;
    ASSERT_EQ(ops_.retrieveReference(inst_, e, &kind, &text), VX_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "http://a/b");
    // The caller owns the returned text and gives it back to the host allocator with its size,
    // here 10 characters plus the NUL, 11 bytes.
    control()->hostAllocator->free(control()->hostAllocator, text, static_cast<int64_t>(std::strlen(text)) + 1, 0);
}
