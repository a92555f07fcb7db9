// Reading a package in place through the host: the package libref (library engine ARC64QPK)
// over a published package's data sets, and entry filerefs (access method ARCZ64AM) opened
// through the host's fileref layer.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include "common/contract/archive_engine.h"
#include "host/datasets/dataset_api.h"
#include "tests/zipget/zipget_test_support.h"

using namespace zgtest;
namespace qd = qelhost::data;

// Declared at global scope, outside the unnamed namespace, so that it links to the publisher's own
// function. The operations pointer takes the PublishOps that publish() fills through it.
StatusCode zipputInstantiate(HostAllocator* allocator, void* operations, void* reserved1, void* reserved2);

namespace {


// Owns everything the raw pointers in the publish structures refer to, so it must outlive the
// publish call.
struct Request {
    std::vector<std::unique_ptr<PublishEntry>> entries;
    // Held through pointers because short strings keep their characters inside the object: growing
    // a plain vector of strings would move them and break the addresses text() has handed out.
    std::vector<std::unique_ptr<std::string>> texts;
    PublishPackage package{};
    ~Request() { std::free(package.name); }   // the publisher hands the file name back in it

    char* text(const std::string& t) {
        texts.push_back(std::make_unique<std::string>(t));
        return texts.back()->data();
    }
    // Appends at the tail, so entries are published in the order they were added. The zeroed next
    // pointer of the new entry ends the chain for the following walk.
    PublishEntry* add(int32_t kind) {
        entries.push_back(std::make_unique<PublishEntry>());
        PublishEntry* e = entries.back().get();
        std::memset(static_cast<void*>(e), 0, sizeof(PublishEntry));
        e->kind = kind;
        e->package = &package;
        // Walking the address of the link rather than the entry lets an empty package, whose
        // firstEntry is null, take the same path as a filled one.
        PublishEntry** tail = &package.firstEntry;
        while (*tail) tail = &(*tail)->next;
        *tail = e;
        return e;
    }
    // Both names are fixed fields padded with blanks: PEOPLE has length 6 and 26 blanks after it.
    // A name must not exceed 32 bytes, since the length is taken from the whole text while 32
    // bytes are copied.
    void dataSet(const std::string& lib, const std::string& name) {
        PublishEntry* e = add(ENTRY_DATASET);
        std::memcpy(e->dataset.member.libref, (lib + "        ").data(), 8);
        e->dataset.member.nameLength = static_cast<int16_t>(name.size());
        std::memcpy(e->dataset.member.name, (name + std::string(32, ' ')).data(), 32);
    }
    void file(int32_t kind, const std::string& path) {
        PublishEntry* e = add(kind);
        e->file.path = text(path);
        e->file.pathLength = static_cast<int32_t>(path.size());
        e->file.sourceKind = 1;
    }
};

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

class InPlaceTest : public ZipgetTest {
protected:
    // The three data sets cover ordinary and missing values with a two-byte letter, an empty data
    // set, and one with many rows. spec_ is kept as the reference for expectSameRows.
    void SetUp() override {
        ZipgetTest::SetUp();
        ASSERT_EQ(qd::assignLibrary("SRC", dir_ + "/src"), VX_OK);
        spec_.label = "People, in place";
        spec_.variables = {{"ID", kVarNumeric, 8, "Identifier", "BEST", 12},
                           {"NAME", kVarCharacter, 12, "Name", "$", 12},
                           {"WHEN", kVarNumeric, 8, "", "DATE", 9}};
        spec_.rows = {{1.0, std::string("Ada"), 100.0},
                      {2.0, std::string("Grace"), qd::missingValue('B')},
                      {qd::missingValue('.'), std::string("Édith"), qd::missingValue('_')}};
        ASSERT_EQ(qd::createDataSet("SRC", "PEOPLE", spec_), VX_OK);
        qd::DataSetSpec empty;
        empty.variables = {{"X", kVarNumeric, 8}};
        ASSERT_EQ(qd::createDataSet("SRC", "NOROWS", empty), VX_OK);
        qd::DataSetSpec many;   // more observations than one batch of the library's load
        many.variables = {{"N", kVarNumeric, 8}, {"T", kVarCharacter, 5}};
        for (int i = 0; i < 9001; ++i) many.rows.push_back({double(i), std::string(i % 2 ? "odd" : "even")});
        ASSERT_EQ(qd::createDataSet("SRC", "MANY", many), VX_OK);
    }

    // Publishes the request through the real publisher and returns the archive's path, put
    // together from the PATH and NAME options it was given.
    std::string publish(Request& r, const std::string& name) {
        PublishOps pops{};
        EXPECT_EQ(zipputInstantiate(control()->hostAllocator, &pops, nullptr, nullptr), VX_OK);
        // Both setOption calls get the address of the same pointer, so PATH and NAME end up in the
        // one record the request carries.
        void* options = nullptr;
        EXPECT_EQ(pops.setOption(pops.instance, &options, "PATH", 4, dir_.data(), static_cast<int32_t>(dir_.size())),
                  VX_OK);
        EXPECT_EQ(pops.setOption(pops.instance, &options, "NAME", 4, name.data(), static_cast<int32_t>(name.size())),
                  VX_OK);
        PublishRequest request{};
        request.allocator = &g_plain;
        request.package = &r.package;
        request.optionRecord = options;
        EXPECT_EQ(pops.publish(pops.instance, &request), VX_OK);
        // The option record is released before terminate, as the call still needs the instance.
        // The function is optional, hence the null test.
        if (pops.freeDestination) pops.freeDestination(pops.instance, nullptr, options);
        pops.terminate(pops.instance);
        return dir_ + "/" + name + ".qpk";
    }

    // Numbers are compared by their bits, which tells the missing codes apart and also works for a
    // NaN, which is unequal even to itself. Texts are compared without trailing blanks, since they
    // may come back padded to the variable's length.
    void expectSameRows(const qd::DataSetSpec& back) {
        ASSERT_EQ(back.rows.size(), spec_.rows.size());
        for (size_t r = 0; r < spec_.rows.size(); ++r) {
            EXPECT_EQ(qd::bitsOf(std::get<double>(back.rows[r][0])), qd::bitsOf(std::get<double>(spec_.rows[r][0])));
            EXPECT_EQ(trimmed(std::get<std::string>(back.rows[r][1])), std::get<std::string>(spec_.rows[r][1]));
            EXPECT_EQ(qd::bitsOf(std::get<double>(back.rows[r][2])), qd::bitsOf(std::get<double>(spec_.rows[r][2])));
        }
    }

    // Assigns a libref with engine ARC64QPK directly, with the option pieces the transport pushes.
    StatusCode assignPackageLibrary(const std::string& libref, const std::string& path,
                                    std::initializer_list<std::string> pieces) {
        // Without options the engine gets a null scanner. The pieces are in the order they are
        // pushed, last token first: "UTF8", "=", "ENCODING" stands for ENCODING=UTF8.
        HostScanner* s = pieces.size() ? vxScannerCreate(host().session(), 1) : nullptr;
        if (s) vxScannerInit(s);
        for (const auto& p : pieces) vxScanTextAdd(s, p.data(), static_cast<int32_t>(p.size()));
        std::string field = (libref + "        ").substr(0, 8);
        StatusCode st = vxLibrefAssign(host().session(), field.data(), "ARC64QPK", path.data(),
                                       static_cast<int32_t>(path.size()), 4096, s);
        // The scanner belongs to this function and is released whether or not the assignment
        // succeeded.
        if (s) vxScannerFree(s);
        return st;
    }

    qd::DataSetSpec spec_;
};

TEST_F(InPlaceTest, PublishedDataSetsReadBackThroughThePackageLibref) {
    Request r;
    r.dataSet("SRC", "PEOPLE");
    r.dataSet("SRC", "NOROWS");
    r.dataSet("SRC", "MANY");
    std::string archive = publish(r, "inplace");
    PackageHandle* p = nullptr;
    ASSERT_EQ(open(archive, &p), VX_OK);
    std::string libref;
    for (PackageEntry* e : entries(p)) {
        if (e->kind != ENTRY_DATASET) continue;
        // The libref fills all 8 bytes and has no terminator, so the length is given. A leading
        // NUL means that the entry has none.
        std::string l(e->area.dataSet.libref, 8);
        ASSERT_NE(l[0], '\0') << "no package libref";
        if (libref.empty()) libref = l;
        EXPECT_EQ(l, libref);   // one libref per package
    }
    ASSERT_EQ(libref.size(), 8u);
    EXPECT_EQ(libref[0], 'L');
    EXPECT_EQ(vxLibrefCheck(host().session(), libref.data(), host().rootTask()), VX_OK);
    // The directory is asked for while the libref still exists; after the close it is needed to
    // check that it is gone.
    std::string dir = qd::libraryPath(trimmed(libref));
    ASSERT_FALSE(dir.empty());
    // Members come back sorted by name, not in the order of publishing, which was PEOPLE, NOROWS,
    // MANY.
    EXPECT_EQ(qd::listMembers(trimmed(libref)), (std::vector<std::string>{"MANY", "NOROWS", "PEOPLE"}));

    qd::DataSetSpec back;
    ASSERT_EQ(qd::readDataSet(trimmed(libref), "PEOPLE", back), VX_OK);
    EXPECT_EQ(back.label, spec_.label);
    ASSERT_EQ(back.variables.size(), 3u);
    EXPECT_EQ(back.variables[0].label, "Identifier");
    EXPECT_EQ(back.variables[1].length, 12);
    EXPECT_EQ(back.variables[2].format, "DATE");
    EXPECT_EQ(back.variables[2].formatWidth, 9);
    expectSameRows(back);
    qd::DataSetSpec none;
    ASSERT_EQ(qd::readDataSet(trimmed(libref), "NOROWS", none), VX_OK);
    EXPECT_TRUE(none.rows.empty());
    ASSERT_EQ(none.variables.size(), 1u);
    qd::DataSetSpec many;
    ASSERT_EQ(qd::readDataSet(trimmed(libref), "MANY", many), VX_OK);
    ASSERT_EQ(many.rows.size(), 9001u);
    // N holds its own row number, so a lost or repeated batch would shift the value here. Row 4097
    // is odd, and its text must say so.
    EXPECT_EQ(std::get<double>(many.rows[9000][0]), 9000.0);
    EXPECT_EQ(trimmed(std::get<std::string>(many.rows[4097][1])), "odd");

    // Closing the package clears the libref and removes what the engine made.
    close(p);
    EXPECT_TRUE(statusIs(vxLibrefCheck(host().session(), libref.data(), host().rootTask()), VX_E_NO_LIBREF));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(InPlaceTest, NestedPackageLibraryAndDamagedImages) {
    Request r;
    r.dataSet("SRC", "PEOPLE");
    std::string published = publish(r, "source");
    // The published image, carried inside a nested package of a second archive.
    int rc = -1;
    // The member's name is looked up by its extension instead of being assumed. Taking the first
    // match is enough because one data set was published.
    std::string member = runCommand("/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                                    "print([n for n in z.namelist() if n.lower().endswith('.qad')][0])\" '" +
                                        published + "'",
                                    &rc);
    ASSERT_EQ(rc, 0) << member;
    while (!member.empty() && (member.back() == '\n' || member.back() == '\r')) member.pop_back();
    // Written through the binary output stream, as the image holds bytes that are no text and must
    // arrive unchanged.
    std::string image = runCommand("/usr/bin/python3 -c \"import zipfile,sys; "
                                   "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))\" '" +
                                       published + "' '" + member + "'",
                                   &rc);
    ASSERT_EQ(rc, 0);
    std::string inner = makeArchive("nested-inner.qpk", metadataV2(), {{"CREW#001.qad", "__type__=dataset", image}});
    // The two levels differ on purpose: the nested package holds a good image and the outer one a
    // damaged image, so it shows which of them a library reads.
    std::string outer = makeArchive("nested-outer.qpk", metadataV2(),
                                    {{"in.qpk", "__type__=package", readFile(inner)}, {"top.qad", "", "not an image"}});

    ASSERT_EQ(assignPackageLibrary("NESTLIB", outer, {"\"in.qpk\"", "=", "NESTED", "UTF8", "=", "ENCODING"}), VX_OK);
    // TOP of the outer package does not appear: with NESTED the library covers the inner package
    // alone.
    EXPECT_EQ(qd::listMembers("NESTLIB"), std::vector<std::string>{"CREW"});   // "#001" dropped
    qd::DataSetSpec back;
    ASSERT_EQ(qd::readDataSet("NESTLIB", "CREW", back), VX_OK);
    expectSameRows(back);
    std::string dir = qd::libraryPath("NESTLIB");
    EXPECT_EQ(vxLibrefClear(host().session(), "NESTLIB "), VX_OK);
    EXPECT_FALSE(std::filesystem::exists(dir));

    // The outer package's own image is damaged: the library is read on first use, and every
    // use answers the damage; nothing of the damaged image stays.
    ASSERT_EQ(assignPackageLibrary("BADLIB", outer, {"UTF8", "=", "ENCODING"}), VX_OK);
    qd::DataSetSpec none;
    // The assignment itself succeeded although the image is unreadable; the damage comes out at
    // this first read and again at the calls below.
    EXPECT_TRUE(statusIs(qd::readDataSet("BADLIB", "TOP", none), ARC_E_DATA));
    EXPECT_TRUE(qd::listMembers("BADLIB").empty());
    char where[kPathCapacity];
    int32_t whereLength = 0;
    EXPECT_TRUE(statusIs(vxLibraryPathGet(host().session(), "BADLIB  ", where, sizeof where, &whereLength), ARC_E_DATA));
    // A damaged library can still be cleared, which frees the name for the assignments that
    // follow.
    EXPECT_EQ(vxLibrefClear(host().session(), "BADLIB  "), VX_OK);
    // Not an archive, a missing nested package, an unknown option.
    writeFile(dir_ + "/plain.qpk", "plain text");
    EXPECT_TRUE(statusIs(assignPackageLibrary("BADLIB", dir_ + "/plain.qpk", {}), ARC_E_BAD_ARCHIVE));
    EXPECT_TRUE(statusIs(assignPackageLibrary("BADLIB", outer, {"\"none.qpk\"", "=", "NESTED"}), ARC_E_MEMBER_ABSENT));
    EXPECT_TRUE(statusIs(assignPackageLibrary("BADLIB", outer, {"X", "=", "BOGUS"}), VX_E_BAD_ARGUMENT));
    // The failed assignments must not have left the libref behind.
    EXPECT_TRUE(statusIs(vxLibrefCheck(host().session(), "BADLIB  ", host().rootTask()), VX_E_NO_LIBREF));
    // No directory of a cleared or failed assignment is left behind.
    for (auto& e : std::filesystem::directory_iterator(host().workDir()))
        EXPECT_NE(e.path().filename().string().rfind("arc64qpk-", 0), 0u) << e.path();
}

TEST_F(InPlaceTest, EntryFilerefsReadThroughTheFilerefLayer) {
    // Large enough to need at least 14 reads of the 5000-byte buffer. A letter that depends on its
    // offset stands at every 97th byte ('a' at 0, 't' at 97), so lost or swapped blocks would show
    // in the comparison.
    std::string big(70000, 'q');
    for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
    writeFile(dir_ + "/big.bin", big);
    Request r;
    r.file(ENTRY_BINARY_FILE, dir_ + "/big.bin");
    std::string archive = publish(r, "files");
    PackageHandle* p = nullptr;
    ASSERT_EQ(open(archive, &p), VX_OK);
    PackageEntry* e = nullptr;
    for (PackageEntry* x : entries(p))
        if (x->kind == ENTRY_BINARY_FILE) e = x;
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->area.file.nameKind, kNameKindFileref);
    ASSERT_EQ(e->area.file.filerefLength, 8);
    std::string fileref(e->area.file.fileref, 8);

    FileInfoText path{};
    // Asked by fileref alone, with no open file. The answer names the archive and the entry,
    // joined by a colon.
    ASSERT_EQ(vxExtFileInfoGet(nullptr, fileref.data(), host().session(), kFileInfoPath, 0, &path), VX_OK);
    EXPECT_EQ(std::string(path.text, static_cast<size_t>(path.length)),
              archive + ":" + std::string(e->name, static_cast<size_t>(e->nameLength)));

    FileOpenBlock block{};
    block.mode = kFileOpenRead;
    block.dataForm = kFileFormBinary;
    block.recordLength = 4096;
    HostFile* f = nullptr;
    ASSERT_EQ(vxExtFileOpen(&f, fileref.data(), host().session(), &block), VX_OK);
    int32_t length = 0;
    EXPECT_EQ(vxExtFileInfoGet(f, fileref.data(), host().session(), kFileInfoRecordLength, 0, &length), VX_OK);
    EXPECT_GT(length, 0);
    ExtFileInfo info{};
    EXPECT_EQ(statusMasked(vxExtFileInfoGet(f, fileref.data(), host().session(), kFileInfoDisk, 0, &info)),
              statusMasked(VX_S_NOT_AVAILABLE));
    std::string got;
    char buf[5000];
    StatusCode st = VX_OK;
    // The bound turns a reader that does not report its end into a failed test instead of a hang:
    // the status would still be VX_OK after the loop, and the check below expects the end of data.
    for (int guard = 0; guard < 1000 && st == VX_OK; ++guard) {
        int32_t n = 0;
        st = f->read(f, buf, sizeof buf, &n);
        if (st == VX_OK) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(statusIs(st, VX_S_END_OF_DATA)) << std::hex << st;
    EXPECT_EQ(got, big);
    EXPECT_EQ(f->write(f, "x", 1), VX_E_NOT_SUPPORTED);   // members are read-only
    // The file is closed before the delete attempt and before the package, so the refusal that
    // follows is not due to an open file.
    EXPECT_EQ(vxExtFileClose(f), VX_OK);
    // Nothing on disk to delete through such a fileref.
    EXPECT_TRUE(statusIs(vxExtFilerefDelete(fileref.data(), host().session()), VX_E_NOT_SUPPORTED));
    // The refused delete must not have touched the archive, the one real file behind the fileref.
    EXPECT_TRUE(std::filesystem::exists(archive));
    close(p);
}
