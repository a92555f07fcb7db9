// The siteget table in process against the SharePoint peer: options and locations, the
// package's entries, delete (one request, the folder gone, a refused delete still releases),
// an item gone between open and download, and a SOAP fault.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"
#include "siteget/siteget_ops.h"
#include "webio/archive_temp.h"
#include "common/status.h"
#include "tests/peers/sharepoint_peer.h"
#include "tests/support/shell_run.h"
#include "tests/support/host_fixture.h"

namespace {

// Calls siteget's function table directly and checks what it hands back against documents stored
// on a SharePoint peer. The fixture starts the peer and fills ops for each test; a test then
// stores items with plain SOAP calls or a publish command, opens the package through setOption,
// openLocation and openPackage, and works on the entries it gets. Replies are swapped for faults
// through peer.inject, and what the server holds or was asked is read back through peer.query. An
// open package has to be ended by closePackage or deletePackage before TearDown terminates the
// instance, since both calls take that instance.
class SiteOps : public HostTest {
protected:
    // The base fixture goes first because control() supplies the allocator that siteget is given.
    // The list name and the row limit are set before start(). A limit of 2 is below the five
    // entries that one test seeds and expects back in full.
    void SetUp() override {
        HostTest::SetUp();
        peer.listUrl = "Documents";
        peer.rowLimit = 2;
        ASSERT_TRUE(peer.start());
        ASSERT_EQ(sitegetInstantiate(control()->hostAllocator, &ops, nullptr, nullptr), 0u);
    }
    // The instance is ended before the base fixture, so that siteget has released its things by
    // the time the host is torn down. A null instance is skipped: a test that terminates by itself
    // sets the field to null to avoid a second terminate.
    void TearDown() override {
        if (ops.instance) {
            EXPECT_EQ(ops.terminate(ops.instance), 0u);
        }
        HostTest::TearDown();
    }
    // Passes name and value as pointer and byte count. Callers start with a null options pointer
    // and hand in the same address for each setting, so that the settings gather in one record.
    StatusCode set(void** options, const std::string& name, const std::string& value) {
        return ops.setOption(ops.instance, options, name.data(), static_cast<int32_t>(name.size()), value.data(),
                             static_cast<int32_t>(value.size()));
    }
    // Seeds a package folder with items from the stored form alone (another SOAP client).
    void seed(const std::string& folder, int files) {
        // Columns come first, because the folder and its files are stored with values for them.
        seedColumns();
        seedFolder(folder, files);
    }
    // Adds the four columns that seedFolder fills. QELsubType is not among them, so a test that
    // needs it sends its own UpdateColumns after seed().
    void seedColumns() {
        peer.soap("Webs.asmx", "UpdateColumns",
                  "<newFields><Fields>"
                  "<Method ID='1'><Field Type='Number' Name='QELposition' DisplayName='QELposition'/></Method>"
                  "<Method ID='2'><Field Type='Text' Name='QELtype' DisplayName='QELtype'/></Method>"
                  "<Method ID='3'><Field Type='Number' Name='QELversion' DisplayName='QELversion'/></Method>"
                  "<Method ID='4'><Field Type='Text' Name='QELdescription' DisplayName='QELdescription'/></Method>"
                  "</Fields></newFields>");
    }
    // Stores the folder as an item with FSObjType 1, then uploads the files into it. The position
    // is files - i: with 5 files f0.bin gets 5.0000 and f4.bin gets 1.0000, so entries left in
    // upload order would be noticed. With 0 files the folder still gets foreign.txt, which no test
    // counts as an entry.
    void seedFolder(const std::string& folder, int files) {
        peer.soap("Lists.asmx", "UpdateListItems",
                  "<listName>Documents</listName><updates><Batch OnError='Continue'><Method ID='1' Cmd='New'>"
                  "<Field Name='FSObjType'>1</Field><Field Name='BaseName'>" + folder + "</Field>"
                  "<Field Name='QELtype'>package</Field><Field Name='QELversion'>3</Field>"
                  "<Field Name='QELdescription'>seeded</Field></Method></Batch></updates>");
        // Positions in reverse of the upload order, as decimals the way number columns read.
        for (int i = 0; i < files; ++i) {
            std::string name = "f" + std::to_string(i) + ".bin";
            peer.soap("Copy.asmx", "CopyIntoItems",
                      "<SourceUrl>x</SourceUrl><DestinationUrls><string>" + peer.siteUrl() + "/Documents/" + folder + "/" +
                      name + "</string></DestinationUrls><Fields>"
                      "<FieldInformation Type='Number' InternalName='QELposition' Value='" + std::to_string(files - i) +
                      ".0000'/><FieldInformation Type='Text' InternalName='QELtype' Value='binfile'/>"
                      "</Fields><Stream>QUJD</Stream>");
        }
        // An item without our columns is no entry.
        peer.soap("Copy.asmx", "CopyIntoItems",
                  "<SourceUrl>x</SourceUrl><DestinationUrls><string>" + peer.siteUrl() + "/Documents/" + folder +
                  "/foreign.txt</string></DestinationUrls><Fields/><Stream>QUJD</Stream>");
    }
    // Sets the options, opens the location and returns the status of openPackage alone; a failure
    // in the earlier steps is reported but does not stop the call. The lower-case option name and
    // the slash added to the folder are deliberate variations that must be accepted. The folder
    // may also be the path of an archive document, as in arch/sample.qpk.
    StatusCode open(const std::string& folder, PackageHandle** out, const std::string& password = "pw-of-alice") {
        void* options = nullptr;
        EXPECT_EQ(set(&options, "LIST_NAME", "Documents"), 0u);
        EXPECT_EQ(set(&options, "collection_folder", folder + "/"), 0u);
        EXPECT_EQ(set(&options, "HTTP_USER", "QELDOM\\alice"), 0u);
        EXPECT_EQ(set(&options, "HTTP_PASSWORD", password), 0u);
        void* loc = nullptr;
        std::string url = peer.siteUrl() + "/";
        EXPECT_EQ(ops.openLocation(ops.instance, &loc, url.data(), static_cast<int32_t>(url.size())), 0u);
        return ops.openPackage(ops.instance, loc, options, out);
    }
    // Has the peer evaluate a Python expression over its stored items and takes the first whose
    // path ends in the suffix. The suffix lands inside a single-quoted Python string, so it must
    // not hold a quote, and an item must match, or the [0] fails.
    std::string idOf(const std::string& suffix) {
        // print ends its output with a line end, which has to go before the id is put into a SOAP
        // field.
        std::string id = peer.query("print([i['id'] for i in d['items'] if i['ref'].endswith('" + suffix + "')][0])");
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
        return id;
    }
    // Counts the logged requests with this method name. Log entries may lack a method, hence
    // e.get. std::stoi stops at the newline after the number and throws if the peer printed no
    // number.
    int count(const std::string& method) {
        return std::stoi(peer.query("print(sum(1 for e in d['log'] if e.get('method') == '" + method + "'))"));
    }
    peers::SharePointPeer peer;
    // Value-initialised, so that TearDown finds a null instance when SetUp stops before siteget is
    // instantiated.
    RetrieveOps ops{};
};

// Runs without any request for a package: option checks, the splitting of the user name, and calls
// that must be refused on their arguments alone.
TEST_F(SiteOps, OptionsAndLocations) {
    void* options = nullptr;
    // One setting and the status it must answer. The cases run in order on one options pointer;
    // the last, debug with an empty value, is accepted, so there is a record to look at
    // afterwards.
    struct Case {
        const char* name;
        const char* value;
        StatusCode status;
    } cases[] = {{"LIST_NAME", "", PUB_E_BAD_OPTION}, {"LIST_NAME", "a#b", PUB_E_BAD_FOLDER},
                 {"COLLECTION_FOLDER", "a:b", PUB_E_BAD_FOLDER}, {"HTTP_USER", "", PUB_E_BAD_OPTION},
                 {"LIST_NAMES", "x", VX_E_NOT_SUPPORTED}, {"debug", "", 0}};
    for (const Case& c : cases) EXPECT_EQ(set(&options, c.name, c.value), c.status) << c.name;
    // Taken once and read after later settings, which therefore must change this record and not
    // put another in its place.
    auto* o = static_cast<SiteGetOptions*>(options);
    // A backslash wins over an at sign: a@b\c gives user c in domain a@b. A leading backslash has
    // no domain before it, so \bob stays whole as the user. That last case also shows that the
    // domain left by the case before is emptied.
    for (auto [value, user, domain] : {std::tuple{"DOM\\bob", "bob", "DOM"}, std::tuple{"bob@dom", "bob", "dom"},
                                       std::tuple{"a@b\\c", "c", "a@b"}, std::tuple{"\\bob", "\\bob", ""}}) {
        ASSERT_EQ(set(&options, "HTTP_USER", value), 0u);
        EXPECT_EQ(o->user.view(), user) << value;
        EXPECT_EQ(o->domain.view(), domain) << value;
    }
    // One trailing slash is dropped, not the whole run: a// becomes a/. This is also why open()
    // can add a slash to its folder.
    EXPECT_EQ(set(&options, "COLLECTION_FOLDER", "a//"), 0u);
    EXPECT_EQ(o->collectionFolder.view(), "a/");
    // These options are not handed to openPackage, so the test releases them itself.
    sitegetFreeOptions(o);
    void* loc = nullptr;
    // The 9 is the byte count of the URL text. A refused scheme must leave the location pointer
    // null, so that a caller has nothing to release.
    EXPECT_EQ(ops.openLocation(ops.instance, &loc, "ftp://h/x", 9), PUB_E_BAD_URL_SCHEME);
    EXPECT_EQ(loc, nullptr);
    PackageHandle* pkg = nullptr;
    // Location and options are both null here, and the missing location decides the answer.
    EXPECT_EQ(ops.openPackage(ops.instance, nullptr, nullptr, &pkg), PUB_E_SITE_NO_LOCATION);
    // The slot is filled although the operation is not supported, so a caller gets a status and
    // not a call through a null pointer, even with null arguments.
    EXPECT_EQ(ops.assignEntryFileref(ops.instance, nullptr, nullptr, nullptr), VX_E_NOT_SUPPORTED);
}

TEST_F(SiteOps, SeededRowsOpenInPositionOrderAndDeleteGoesWhole) {
    seed("seeded", 5);
    PackageHandle* pkg = nullptr;
    ASSERT_EQ(open("seeded", &pkg), 0u);
    ASSERT_EQ(pkg->entryCount, 5);   // the item without a type column of ours is no entry
    std::string order;
    // Names are read with their stored length and not up to a terminator. The list must already be
    // in position order, since nothing here sorts it.
    for (PackageEntry* e = pkg->entries; e; e = e->next) order += std::string(e->name, e->nameLength) + " ";
    EXPECT_EQ(order, "f4.bin f3.bin f2.bin f1.bin f0.bin ");
    // The text comes from the QELdescription value stored on the folder item.
    EXPECT_EQ(std::string(pkg->description, pkg->descriptionLength), "seeded");
    // Seeding sent an UpdateListItems of its own, so the peer is reset before the delete whose
    // requests are counted. The stored items outlive a reset.
    peer.reset();
    // Deleting also ends the package handle, so no closePackage follows.
    EXPECT_EQ(ops.deletePackage(ops.instance, pkg, nullptr, nullptr), 0u);
    EXPECT_EQ(count("UpdateListItems"), 1);
    // Matches the folder name anywhere in the path, so the folder item and the files under it both
    // count; the \n is the one print adds.
    EXPECT_EQ(peer.query("print(sum(1 for i in d['items'] if 'seeded' in i['ref']))"), "0\n");
}

TEST_F(SiteOps, RefusedDeleteStillReleases) {
    seed("refused", 1);
    PackageHandle* pkg = nullptr;
    ASSERT_EQ(open("refused", &pkg), 0u);
    // Makes the peer refuse the request that deletes the folder.
    peer.inject(R"({"method": "UpdateListItems", "kind": "error", "code": "0x81020016", "text": "no"})");
    // The handle is released although the delete fails. Calling closePackage after it would
    // release the package twice.
    EXPECT_EQ(ops.deletePackage(ops.instance, pkg, nullptr, nullptr), PUB_E_SITE_DELETE);
    // The refusal must be a real one: the items are still stored.
    EXPECT_NE(peer.query("print(sum(1 for i in d['items'] if 'refused' in i['ref']))"), "0\n");
}

TEST_F(SiteOps, FailuresAnswerTheirStatus) {
    seed("gone", 1);
    PackageHandle* pkg = nullptr;
    // A wrong password must fail the open and leave the caller's pointer null, so that there is no
    // handle to close.
    EXPECT_NE(open("gone", &pkg, "wrong"), 0u);
    EXPECT_EQ(pkg, nullptr);
    EXPECT_EQ(open("nothing", &pkg), PUB_E_SITE_NO_ROW);
    // The injected fault is used up by the next open. The same open after it succeeds without a
    // reset, which shows that a failed open leaves the instance usable.
    peer.inject(R"({"method": "GetListItems", "kind": "fault"})");
    EXPECT_NE(open("gone", &pkg), 0u);
    ASSERT_EQ(open("gone", &pkg), 0u);
    // The item goes between open and download: the file is not written as empty.
    peer.soap("Lists.asmx", "UpdateListItems",
              "<listName>Documents</listName><updates><Batch><Method ID='1' Cmd='Delete'><Field Name='ID'>" +
              idOf("gone/f0.bin") +
              "</Field></Method></Batch></updates>");
    PackageEntry* e = pkg->entries;
    while (e && std::string(e->name, e->nameLength) != "f0.bin") e = e->next;
    // Stops the test before a null entry is handed to retrieveFile.
    ASSERT_NE(e, nullptr);
    std::string target = peer.dir + "/f0.out";
    // The entry was read while the item existed, so the failure can only show at the download. The
    // missing target proves that no empty file was left in place of the content.
    EXPECT_NE(ops.retrieveFile(ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath), 0u);
    EXPECT_FALSE(std::filesystem::exists(target));
    // A failed download does not end the package; it still has to be closed, and closing succeeds.
    EXPECT_EQ(ops.closePackage(ops.instance, pkg, nullptr, nullptr), 0u);
}

}  // namespace

namespace {

// Packs three bytes into 24 bits and writes them as four 6-bit digits. A single byte A (0x41)
// gives 0x410000, whose digits 16 and 16 are both Q, then two pads: QQ==. Empty input gives empty
// output.
std::string base64(const std::string& bytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to uint8_t matters for bytes from 0x80 up: a signed char would be widened as a
        // negative number and set bits above the byte.
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
        out += k[v >> 18 & 63];
        out += k[v >> 12 & 63];
        // A digit is padded when the byte it needs is past the end: the third digit needs the
        // second byte, the fourth needs the third.
        out += i + 1 < bytes.size() ? k[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? k[v & 63] : '=';
    }
    return out;
}
// A member image: wire type, name, the 102-byte header, then chunks of big-endian lengths.
std::string memberImage(uint32_t type, uint32_t nameLength, std::vector<std::pair<uint32_t, std::string>> chunks) {
    // Shifts the value out byte by byte, so the image has the same byte order on a host of either
    // endianness.
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // The name length is written but no name bytes follow. With a length of 0 the image is
    // consistent up to here, at 4 + 4 + 102 = 110 bytes; with a larger one it claims a name it
    // does not hold.
    std::string image = be32(type) + be32(nameLength) + std::string(102, '\0');
    // The length written is the one the caller states, not data.size(), which lets a test announce
    // 0x10000000 bytes and supply four.
    for (auto& [length, data] : chunks) image += be32(length) + data;
    return image;
}

// The package opens and lists these documents normally; the damage must be found when a member is
// retrieved, and must leave nothing in the library.
TEST_F(SiteOps, DamagedMemberImagesLeaveNoMember) {
    seed("members", 0);
    const std::pair<const char*, std::string> images[] = {
        {"short.qam", "AAAABw=="},                                           // cut inside the header
        {"dataset.qam", "AAAABAAAAAA="},                                     // a data set's image
        {"bigchunk.qam", base64(memberImage(7, 0, {{0x10000000u, "abcd"}}))},  // chunk beyond 1024
        {"bigname.qam", base64(memberImage(7, 0x7fffffffu, {}))},           // a name longer than the image
    };
    // Each image is uploaded with the type mddb, whatever its content, so the type column and the
    // bytes disagree where the test wants them to.
    for (const auto& [name, stream] : images) {
        peer.soap("Copy.asmx", "CopyIntoItems",
                  std::string("<SourceUrl>x</SourceUrl><DestinationUrls><string>") + peer.siteUrl() + "/Documents/members/" +
                      name + "</string></DestinationUrls><Fields><FieldInformation Type='Text' InternalName='QELtype' "
                      "Value='mddb'/></Fields><Stream>" + stream + "</Stream>");
    }
    PackageHandle* pkg = nullptr;
    ASSERT_EQ(open("members", &pkg), 0u);
    // Four images are four entries: foreign.txt, which seed() adds even for 0 files, does not
    // count.
    ASSERT_EQ(pkg->entryCount, 4);
    std::string lib = peer.dir + "/lib";
    std::filesystem::create_directories(lib);
    ASSERT_EQ(qelhost::data::assignLibrary("MLIB", lib), 0u);
    for (PackageEntry* e = pkg->entries; e; e = e->next) {
        EXPECT_EQ(e->kind, ENTRY_MDDB);
        // The library name is padded with blanks to eight characters. No member name is given, as
        // the length 0 and the null pointer say.
        EXPECT_NE(ops.retrieveMember(ops.instance, e, "MLIB    ", 0, nullptr), 0u) << e->name;
    }
    std::vector<std::string> records;
    for (const auto& [name, stream] : images) {
        std::string member(name);
        // Looks for a member under the document's name without its four-character ending, short
        // for short.qam. A failure status alone would not show a member that was half written and
        // left behind.
        EXPECT_NE(qelhost::data::readMember("MLIB", member.substr(0, member.size() - 4), "MDDB", records), 0u) << name;
    }
    EXPECT_EQ(ops.closePackage(ops.instance, pkg, nullptr, nullptr), 0u);
}

}  // namespace

namespace {

// The first document has a readable entry with a version that is too high; the second fails as
// soon as it is opened as a package.
TEST_F(SiteOps, VersionLimitsAndDamagedArchives) {
    seed("limits", 0);
    peer.soap("Copy.asmx", "CopyIntoItems",
              "<SourceUrl>x</SourceUrl><DestinationUrls><string>" + peer.siteUrl() +
                  "/Documents/limits/new.bin</string></DestinationUrls><Fields><FieldInformation Type='Text' "
                  "InternalName='QELtype' Value='binfile'/><FieldInformation Type='Number' InternalName='QELversion' "
                  "Value='16.0000000000000'/></Fields><Stream>QUJD</Stream>");
    // A document that claims to be an archive package but is not a zip archive.
    peer.soap("Copy.asmx", "CopyIntoItems",
              "<SourceUrl>x</SourceUrl><DestinationUrls><string>" + peer.siteUrl() +
                  "/Documents/limits/bad.qpk</string></DestinationUrls><Fields><FieldInformation Type='Text' "
                  "InternalName='QELtype' Value='package'/><FieldInformation Type='Number' InternalName='QELversion' "
                  "Value='20'/></Fields><Stream>bm90IGEgemlw</Stream>");
    PackageHandle* pkg = nullptr;
    ASSERT_EQ(open("limits", &pkg), 0u);
    PackageEntry* e = pkg->entries;
    while (e && std::string(e->name, e->nameLength) != "new.bin") e = e->next;
    ASSERT_NE(e, nullptr);
    // The column reads as the decimal text 16.0000000000000 and must arrive as the integer 16.
    EXPECT_EQ(e->version, 16);
    std::string target = peer.dir + "/new.out";
    // A version that is too high does not stop the package from opening or listing the entry. It
    // is refused at the retrieve, with a status of its own.
    EXPECT_EQ(ops.retrieveFile(ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath),
              PUB_E_ENTRY_VERSION);
    EXPECT_EQ(ops.closePackage(ops.instance, pkg, nullptr, nullptr), 0u);
    // The failed open leaves no temporary archive and no fileref (the fixture checks the host).
    PackageHandle* archive = nullptr;
    // The folder option names the document itself here. Its stream is not an archive, so the open
    // must fail after the content has been fetched, and the handle stays null.
    EXPECT_NE(open("limits/bad.qpk", &archive), 0u);
    EXPECT_EQ(archive, nullptr);
}

}  // namespace

namespace {

// Hold zipget's own functions while the test replaces them. They are globals because the
// replacements are lambdas without captures, the kind that converts to a plain function pointer,
// and so can reach no local variable.
RetrieveClosePackageFn g_zipClose;
RetrieveTerminateFn g_zipTerminate;
int g_zipCloses = 0, g_zipTerminates = 0;

// Opens one archive document twice and checks that both packages use the same loaded zipget
// module, which must outlive the first close and be ended once, with the instance.
TEST_F(SiteOps, ArchivePackagesShareOneZipget) {
    // A folder package first (it makes the site's columns), then the archive in a plain folder.
    for (const char* mode : {"--option INITIALIZE_SITE= ", "--archive-mode --archive-name sample "}) {
        // Tells the two command forms apart by the third character: --option has an o there,
        // --archive-mode an a.
        const bool archive = mode[2] == 'a';
        if (archive) peer.plainFolder("arch");
        // The single quotes around the user name keep the shell from taking its backslash as an
        // escape.
        std::string cmd = std::string(QELHOST_PATH) + " publish --to SHAREPOINT " + mode + "--option SITE_URL=" +
                          peer.siteUrl() + " --option LIST_NAME=Documents --option COLLECTION_FOLDER=" +
                          (archive ? "arch" : "archset") + " "
                          "--option HTTP_USER='QELDOM\\alice' --option HTTP_PASSWORD=pw-of-alice "
                          "--file " QEL_SOURCE_DIR "/samples/logo.bin";
        shelltest::Outcome r = shelltest::run(cmd);
        ASSERT_EQ(r.rc, 0) << r.out;
    }
    PackageHandle* first = nullptr;
    PackageHandle* second = nullptr;
    ASSERT_EQ(open("arch/sample.qpk", &first), 0u);
    // The test looks into siteget's instance record, as the table offers no way to ask which
    // modules are loaded.
    auto* inst = static_cast<SiteGetInstance*>(ops.instance);
    HostModule* loaded = inst->transports[kArchiveTransportRow].module;
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(open("arch/sample.qpk", &second), 0u);
    // The second open must find the module already in its row; a different pointer would mean that
    // zipget was loaded again.
    EXPECT_EQ(inst->transports[kArchiveTransportRow].module, loaded);
    ASSERT_NE(first->forward, nullptr);
    ASSERT_NE(first->entries, nullptr);
    std::string target = peer.dir + "/logo.out";
    // The call goes through siteget's table with an entry that came from the archive, so siteget
    // must pass it on to zipget.
    ASSERT_EQ(ops.retrieveFile(ops.instance, first->entries, static_cast<int32_t>(target.size()), target.data(),
                               kTargetPath), 0u);
    EXPECT_EQ(std::filesystem::file_size(target), std::filesystem::file_size(QEL_SOURCE_DIR "/samples/logo.bin"));
    // zipget's close fails: siteget's close still succeeds and releases its record and the
    // temporary archive (the fixture finds nothing left); terminate ends zipget once.
    RetrieveOps& zip = sitegetZipOps(inst);
    // The originals are saved before the fields are overwritten. zip is a reference into the live
    // table, so the replacements take effect for the packages already open.
    g_zipClose = zip.closePackage;
    g_zipTerminate = zip.terminate;
    // Calls the real close first, so that zipget releases what it holds, and then reports a
    // failure.
    zip.closePackage = [](void* instance, PackageHandle* package, void* a, void* b) -> StatusCode {
        ++g_zipCloses;
        g_zipClose(instance, package, a, b);
        return VX_E_BAD_OBJECT;
    };
    // Counts the call and passes zipget's own status through, so terminating siteget works as
    // before.
    zip.terminate = [](void* instance) -> StatusCode {
        ++g_zipTerminates;
        return g_zipTerminate(instance);
    };
    // Both packages share the module and both meet the failing close, so the count after them is
    // 2.
    EXPECT_EQ(ops.closePackage(ops.instance, first, nullptr, nullptr), 0u);
    EXPECT_EQ(ops.closePackage(ops.instance, second, nullptr, nullptr), 0u);
    EXPECT_EQ(g_zipCloses, 2);
    EXPECT_EQ(ops.terminate(ops.instance), 0u);
    // TearDown must not terminate the instance again.
    ops.instance = nullptr;
    EXPECT_EQ(g_zipTerminates, 1);
}

}  // namespace

namespace {

// A viewer written to a file: an HTML viewer keeps its bytes (line ends, a last line without
// one), as RETRIEVE_VIEWER writes it and as from an archive or a WebDAV server; a text viewer is
// written as text lines.
TEST_F(SiteOps, AnHtmlViewerAsAFileKeepsItsBytesATextViewerItsLines) {
    // Mixes what a text conversion would change: CRLF line ends, a two-byte UTF-8 character and a
    // last line without an end. The hex escape stops at the < after it, which is no hex digit.
    const std::string html = "<html>\r\n<body>caf\xc3\xa9</body>\r\n</html>";
    shelltest::writeFile(peer.dir + "/v.html", html);
    // One line ends in CRLF and the other in LF; as text lines both must come back with LF alone.
    shelltest::writeFile(peer.dir + "/v.txt", "one\r\ntwo\n");
    shelltest::Outcome pub = shelltest::run(
        std::string(QELHOST_PATH) + " publish --to SHAREPOINT --option INITIALIZE_SITE= --option SITE_URL=" +
        peer.siteUrl() + " --option LIST_NAME=Documents --option COLLECTION_FOLDER=viewers "
        "--option HTTP_USER='QELDOM\\alice' --option HTTP_PASSWORD=pw-of-alice --viewer " + peer.dir + "/v.html "
        "--text-viewer " + peer.dir + "/v.txt");
    ASSERT_EQ(pub.rc, 0) << pub.out;
    PackageHandle* pkg = nullptr;
    ASSERT_EQ(open("viewers", &pkg), 0u);
    // Keyed by viewer kind, so the check does not depend on the order in which the entries are
    // listed.
    std::map<int32_t, std::string> got;
    const std::string target = peer.dir + "/out";
    // Both viewers go to the same target in turn, so a retrieve has to replace the file of the one
    // before and not add to it.
    for (PackageEntry* e = pkg->entries; e; e = e->next) {
        EXPECT_EQ(ops.retrieveFile(ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath), 0u);
        got[e->area.viewer.viewerKind] = shelltest::readFile(target);
    }
    // Comparing whole maps also catches a missing viewer or one of an unexpected kind.
    EXPECT_EQ(got, (std::map<int32_t, std::string>{{VIEWER_HTML, html}, {VIEWER_TEXT, "one\ntwo\n"}}));
    EXPECT_EQ(ops.closePackage(ops.instance, pkg, nullptr, nullptr), 0u);
}

// Covers two ways of storing an HTML set: as a folder of the type htmlset, and as loose documents
// tied together by the same number in their subtype.
TEST_F(SiteOps, HtmlPiecesComeInPositionOrder) {
    seed("hs", 0);
    // seed() does not make the subtype column, which must exist before the pieces are stored with
    // it.
    peer.soap("Webs.asmx", "UpdateColumns",
              "<newFields><Fields><Method ID='1'><Field Type='Text' Name='QELsubType' DisplayName='QELsubType'/>"
              "</Method></Fields></newFields>");
    // RootFolder places the new folder inside hs. Its position 1 puts it before the loose
    // documents at 8 and 9.
    peer.soap("Lists.asmx", "UpdateListItems",
              "<listName>Documents</listName><updates><Batch RootFolder='/sites/qel/Documents/hs'><Method ID='1' "
              "Cmd='New'><Field Name='FSObjType'>1</Field><Field Name='BaseName'>set</Field><Field Name='QELtype'>"
              "htmlset</Field><Field Name='QELposition'>1</Field></Method></Batch></updates>");
    // Stores a piece with a subtype and a position but no QELtype, so it is recognised by its
    // subtype alone.
    auto piece = [&](const std::string& path, const std::string& subType, int position) {
        peer.soap("Copy.asmx", "CopyIntoItems",
                  "<SourceUrl>x</SourceUrl><DestinationUrls><string>" + peer.siteUrl() + "/Documents/hs/" + path +
                      "</string></DestinationUrls><Fields><FieldInformation Type='Text' InternalName='QELsubType' "
                      "Value='" + subType + "'/><FieldInformation Type='Number' InternalName='QELposition' Value='" +
                      std::to_string(position) + ".00000000000000'/></Fields><Stream>PHA+PC9wPg==</Stream>");
    };
    // Uploaded last to first: the reply lists them in that order.
    piece("set/b2.html", "htmlType=body", 4);
    piece("set/b1.html", "htmlType=body", 3);
    piece("set/f.html", "htmlType=frame", 5);
    piece("l1.html", "htmlType=body(7)", 9);
    piece("l0.html", "htmlType=body(7)", 8);
    PackageHandle* pkg = nullptr;
    ASSERT_EQ(open("hs", &pkg), 0u);
    // Five pieces make two entries: the folder with its two bodies and frame, and the two loose
    // bodies marked (7).
    ASSERT_EQ(pkg->entryCount, 2);
    // Joins the body names in array order, so a wrong order shows in the comparison.
    auto names = [](const HtmlSetArea& h) {
        std::string out;
        for (int32_t i = 0; i < h.bodyCount; ++i) out += std::string(h.bodies[i]->name, h.bodies[i]->nameLength) + " ";
        return out;
    };
    PackageEntry* set = pkg->entries;
    ASSERT_EQ(set->kind, ENTRY_HTML);
    EXPECT_EQ(names(set->area.html), "b1.html b2.html ");
    // The frame has a slot of its own and does not appear among the bodies, although its position
    // follows theirs.
    EXPECT_EQ(std::string(set->area.html.frame.name, set->area.html.frame.nameLength), "f.html");
    PackageEntry* loose = set->next;
    ASSERT_EQ(loose->kind, ENTRY_HTML);
    EXPECT_EQ(names(loose->area.html), "l0.html l1.html ");
    // The second body's document, read through the reader.
    EntryReaderOps readerOps{};
    void* reader = nullptr;
    // openEntryReader fills readerOps along with the reader, so readPiece and close can be called
    // only after it succeeds.
    ASSERT_EQ(ops.openEntryReader(ops.instance, set, &readerOps, &reader), 0u);
    int32_t length = 0;
    const void* data = nullptr;
    ASSERT_EQ(readerOps.readPiece(ops.instance, set, 1, 1, reader, &length, &data), 0u);
    EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(length)), "<p></p>");
    // The same call again reports the end of the document with a status of its own and not as an
    // empty piece, so a caller reads until that status.
    EXPECT_EQ(readerOps.readPiece(ops.instance, set, 1, 1, reader, &length, &data), VX_S_END_OF_DATA);
    // The reader is closed before the package whose entry it reads.
    EXPECT_EQ(readerOps.close(reader), 0u);
    EXPECT_EQ(ops.closePackage(ops.instance, pkg, nullptr, nullptr), 0u);
}

}  // namespace

namespace {

// Replies no well-behaved list gives, answered in place of the service's by the peer.
std::string listReply(const std::string& inner) {
    // Builds the reply around a result given by the test, so a case can put an error text where
    // the rows would be.
    return "<GetListItemsResponse xmlns='http://schemas.microsoft.com/sharepoint/soap/'><GetListItemsResult>" + inner +
           "</GetListItemsResult></GetListItemsResponse>";
}
// Adds the rowset wrapping, with both namespaces declared, so that the z:row elements passed in
// parse as XML.
std::string rows(const std::string& zrows) {
    return listReply("<listitems xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'><rs:data>" + zrows +
                     "</rs:data></listitems>");
}
// Escapes double quotes and nothing else: a="b" becomes a=\"b\". A backslash or a line end would
// pass through and spoil the JSON; the replies built here hold neither.
std::string jsonText(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out;
}

// Runs one open for each kind of bad option or odd reply. Whatever the cause, the status must be
// the expected one and the package pointer must stay null.
TEST_F(SiteOps, BadInputAnswersItsStatusAndHandsOutNothing) {
    seed("pkg", 1);
    // A folder made by another client: no package column of ours.
    peer.soap("Lists.asmx", "UpdateListItems",
              "<listName>Documents</listName><updates><Batch><Method ID='1' Cmd='New'><Field Name='FSObjType'>1</Field>"
              "<Field Name='BaseName'>bare</Field></Method></Batch></updates>");
    // A well-formed row for the package. Sent twice in one reply it matches the path both times,
    // and the open must refuse to choose between them.
    const std::string row = "<z:row ows_FileRef='9;#sites/qel/Documents/pkg' ows_QELtype='package' "
                            "ows_QELversion='3.00000000000000'/>";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> options;   // LIST_NAME and the folder by default
        std::string inject;                                         // on the package query
        StatusCode expected;
    } cases[] = {
        {"no LIST_NAME", {{"COLLECTION_FOLDER", "pkg"}}, "", PUB_E_SITE_NO_LIST},
        {"no folder", {{"LIST_NAME", "Documents"}}, "", PUB_E_SITE_NO_FOLDER},
        {"no row", {{"COLLECTION_FOLDER", "nothing"}}, "", PUB_E_SITE_NO_ROW},
        {"a row without the package columns", {{"COLLECTION_FOLDER", "bare"}}, "", PUB_E_NO_PROPERTIES},
        {"two rows for one path", {}, rows(row + row), PUB_E_NO_PACKAGE},
        {"a row of another path", {}, rows("<z:row ows_FileRef='9;#sites/qel/Documents/other' ows_QELtype='package'/>"),
         PUB_E_NO_PACKAGE},
        {"a row without a path", {}, rows("<z:row ows_FileRef='9;#' ows_QELtype='package'/>"), PUB_E_NO_PACKAGE},
        {"an error text alone", {}, listReply("<ErrorText>The list is locked.</ErrorText>"), PUB_E_SITE_SOAP_ERROR},
        {"a SOAP fault", {}, "fault", PUB_E_SITE_SOAP_ERROR},
        {"401", {{"HTTP_PASSWORD", "wrong"}}, "", VX_E_SOAP_HTTP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> options = {
            {"LIST_NAME", "Documents"}, {"COLLECTION_FOLDER", "pkg"}, {"HTTP_USER", "QELDOM\\alice"},
            {"HTTP_PASSWORD", "pw-of-alice"}};
        // The label selects the option to leave out, so these two texts must match the ones in the
        // table. Order counts too: LIST_NAME is first in the defaults and COLLECTION_FOLDER
        // second.
        if (std::string(c.what) == "no LIST_NAME") options.erase(options.begin());
        if (std::string(c.what) == "no folder") options.erase(options.begin() + 1);
        // A case replaces the value of a default with the same name; a name that is not among the
        // defaults, or was erased above, has no effect.
        for (const auto& [name, value] : c.options)
            for (auto& o : options)
                if (o.first == name) o.second = value;
        // The word fault asks for a SOAP fault; other non-empty text is the body of a normal
        // reply, escaped to fit into the JSON.
        if (c.inject == "fault") {
            peer.inject(R"({"method": "GetListItems", "kind": "fault", "text": "no"})");
        } else if (!c.inject.empty()) {
            peer.inject(R"({"method": "GetListItems", "kind": "reply", "body": ")" + jsonText(c.inject) + "\"}");
        }
        void* opts = nullptr;
        for (const auto& [name, value] : options) ASSERT_EQ(set(&opts, name, value), 0u) << name;
        void* loc = nullptr;
        // Given without the trailing slash that open() adds, so both forms of the site address are
        // used.
        std::string url = peer.siteUrl();
        ASSERT_EQ(ops.openLocation(ops.instance, &loc, url.data(), static_cast<int32_t>(url.size())), 0u);
        PackageHandle* pkg = nullptr;
        EXPECT_EQ(ops.openPackage(ops.instance, loc, opts, &pkg), c.expected);
        EXPECT_EQ(pkg, nullptr);
        // Clears what was injected, so that it cannot reach the next case. The seeded folders
        // stay, as the later cases need them.
        peer.reset();
    }
}

// Item content that cannot be what was stored: the download fails and writes no target.
TEST_F(SiteOps, BadItemContentWritesNothing) {
    seed("content", 1);
    auto item = [](const std::string& stream) {
        return "<GetItemResponse xmlns='http://schemas.microsoft.com/sharepoint/soap/'><GetItemResult>0</GetItemResult>"
               "<Fields/>" + stream + "</GetItemResponse>";
    };
    // The bad base64 holds a character outside the alphabet. The short group has five digits, one
    // left over after a full group of four. A missing Stream is told apart from a damaged one by
    // its status.
    struct Case {
        const char* what;
        std::string inject;
        StatusCode expected;   // 0: any failure
    } cases[] = {
        {"bad base64", R"({"method": "GetItem", "kind": "reply", "body": ")" + jsonText(item("<Stream>QU*D</Stream>")) + "\"}",
         PUB_E_SITE_DECODE},
        {"a group cut short", R"({"method": "GetItem", "kind": "reply", "body": ")" + jsonText(item("<Stream>QUJDR</Stream>")) +
         "\"}", PUB_E_SITE_DECODE},
        {"no Stream", R"({"method": "GetItem", "kind": "reply", "body": ")" + jsonText(item("")) + "\"}", VX_E_NOT_FOUND},
        {"a SOAP fault", R"({"method": "GetItem", "kind": "fault"})", 0},
        {"a truncated reply", R"({"method": "GetItem", "kind": "truncate"})", 0},
    };
    PackageHandle* pkg = nullptr;
    // One open package serves all the cases, so a failed download must leave the entry fit for
    // another try.
    ASSERT_EQ(open("content", &pkg), 0u);
    ASSERT_EQ(pkg->entryCount, 1);
    std::string target = peer.dir + "/content.out";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.inject(c.inject);
        StatusCode st = ops.retrieveFile(ops.instance, pkg->entries, static_cast<int32_t>(target.size()), target.data(),
                                         kTargetPath);
        // gtest's macros are made to stand without braces before an else, so the else belongs to
        // this if.
        if (c.expected) EXPECT_EQ(st, c.expected);
        else EXPECT_NE(st, 0u);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    // With nothing injected the same entry and target succeed, which shows that the earlier
    // failures came from the replies and not from the setup.
    ASSERT_EQ(ops.retrieveFile(ops.instance, pkg->entries, static_cast<int32_t>(target.size()), target.data(),
                               kTargetPath), 0u);
    EXPECT_EQ(shelltest::readFile(target), "ABC");
    EXPECT_EQ(ops.closePackage(ops.instance, pkg, nullptr, nullptr), 0u);
}

}  // namespace

namespace {

// Documents seeded by another client: a CSV document with its own separator loads with it; text
// documents become records (a last line without a line feed is one, an empty one has none).
TEST_F(SiteOps, SeededCsvAndTextDocuments) {
    seed("docs", 0);
    peer.soap("Webs.asmx", "UpdateColumns",
              "<newFields><Fields><Method ID='1'><Field Type='Text' Name='QELsubType' DisplayName='QELsubType'/>"
              "</Method></Fields></newFields>");
    // The content is encoded here, so callers pass plain text. The subtype goes into a
    // single-quoted XML attribute, which is why double quotes in it are written as &quot;.
    auto doc = [&](const std::string& name, const std::string& type, const std::string& subType,
                   const std::string& content, int position) {
        peer.soap("Copy.asmx", "CopyIntoItems",
                  "<SourceUrl>x</SourceUrl><DestinationUrls><string>" + peer.siteUrl() + "/Documents/docs/" + name +
                      "</string></DestinationUrls><Fields><FieldInformation Type='Text' InternalName='QELtype' Value='" +
                      type + "'/><FieldInformation Type='Text' InternalName='QELsubType' Value='" + subType +
                      "'/><FieldInformation Type='Number' InternalName='QELposition' Value='" + std::to_string(position) +
                      "'/></Fields><Stream>" + base64(content) + "</Stream>");
    };
    // The values are split at semicolons, so a,b has to survive as one value.
    doc("people.csv", "binfile", "dataType=csv csvSeparator=&quot;;&quot; csvNoLabels", "id;name\n1;a,b\n2;c\n", 1);
    doc("cut.txt", "txtfile", "", "a\r\nb", 2);
    doc("empty.txt", "txtfile", "", "", 3);
    PackageHandle* pkg = nullptr;
    ASSERT_EQ(open("docs", &pkg), 0u);
    ASSERT_EQ(pkg->entryCount, 3);
    PackageEntry* csv = pkg->entries;
    std::string lib = peer.dir + "/csvlib";
    std::filesystem::create_directories(lib);
    ASSERT_EQ(qelhost::data::assignLibrary("CLIB", lib), 0u);
    // The library name is padded to eight characters; the member name comes with its length, 6 for
    // PEOPLE.
    ASSERT_EQ(ops.retrieveDataSet(ops.instance, csv, "CLIB    ", 6, "PEOPLE"), 0u);
    qelhost::data::DataSetSpec back;
    ASSERT_EQ(qelhost::data::readDataSet("CLIB", "PEOPLE", back), 0u);
    ASSERT_EQ(back.variables.size(), 2u);
    // The name comes from the first line of the document, which therefore must not be among the
    // two data rows counted below.
    EXPECT_EQ(back.variables[1].name, "name");
    ASSERT_EQ(back.rows.size(), 2u);
    EXPECT_EQ(std::get<std::string>(back.rows[0][1]), "a,b");
    // The entries follow the positions 1, 2, 3, so the two text documents come after the CSV one.
    // a\r\nb becomes two lines that both end in LF; the empty document gives a file without
    // content.
    for (auto [e, expected] : {std::pair{csv->next, "a\nb\n"}, std::pair{csv->next->next, ""}}) {
        std::string target = peer.dir + "/" + std::string(e->name, e->nameLength);
        ASSERT_EQ(ops.retrieveFile(ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath), 0u);
        EXPECT_EQ(shelltest::readFile(target), expected) << target;
    }
    EXPECT_EQ(ops.closePackage(ops.instance, pkg, nullptr, nullptr), 0u);
}

}  // namespace
