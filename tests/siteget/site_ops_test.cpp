// The siteget table in process against the SharePoint peer: options and locations, the
// package's entries, delete (one request, the folder gone, a refused delete still releases),
// an item gone between open and download, and a SOAP fault.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include "host/data/dataset_api.h"
#include "siteget/siteget_ops.h"
#include "zipget/zipget_status.h"
#include "tests/peers/sharepoint_peer.h"
#include "tests/support/host_fixture.h"

namespace {

class SiteOps : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        peer.listUrl = "Documents";
        peer.rowLimit = 2;
        ASSERT_TRUE(peer.start());
        ASSERT_EQ(sitegetInstantiate(control()->hostAllocator, &ops, nullptr, nullptr), 0u);
    }
    void TearDown() override {
        if (ops.instance) {
            EXPECT_EQ(ops.terminate(ops.instance), 0u);
        }
        HostTest::TearDown();
    }
    StatusCode set(void** options, const std::string& name, const std::string& value) {
        return ops.setOption(ops.instance, options, name.data(), static_cast<int32_t>(name.size()), value.data(),
                             static_cast<int32_t>(value.size()));
    }
    // Seeds a package folder with items from the stored form alone (another SOAP client).
    void seed(const std::string& folder, int files) {
        seedColumns();
        seedFolder(folder, files);
    }
    void seedColumns() {
        peer.soap("Webs.asmx", "UpdateColumns",
                  "<newFields><Fields>"
                  "<Method ID='1'><Field Type='Number' Name='QELposition' DisplayName='QELposition'/></Method>"
                  "<Method ID='2'><Field Type='Text' Name='QELtype' DisplayName='QELtype'/></Method>"
                  "<Method ID='3'><Field Type='Number' Name='QELversion' DisplayName='QELversion'/></Method>"
                  "<Method ID='4'><Field Type='Text' Name='QELdescription' DisplayName='QELdescription'/></Method>"
                  "</Fields></newFields>");
    }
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
    std::string idOf(const std::string& suffix) {
        std::string id = peer.query("print([i['id'] for i in d['items'] if i['ref'].endswith('" + suffix + "')][0])");
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
        return id;
    }
    int count(const std::string& method) {
        return std::stoi(peer.query("print(sum(1 for e in d['log'] if e.get('method') == '" + method + "'))"));
    }
    peers::SharePointPeer peer;
    RetrieveOps ops{};
};

TEST_F(SiteOps, OptionsAndLocations) {
    void* options = nullptr;
    struct Case {
        const char* name;
        const char* value;
        StatusCode status;
    } cases[] = {{"LIST_NAME", "", PUB_E_SITE_OPTION_EMPTY}, {"LIST_NAME", "a#b", PUB_E_SITE_BAD_NAME},
                 {"COLLECTION_FOLDER", "a:b", PUB_E_SITE_BAD_NAME}, {"HTTP_USER", "", PUB_E_SITE_OPTION_EMPTY},
                 {"LIST_NAMES", "x", VX_E_NOT_SUPPORTED}, {"debug", "", 0}};
    for (const Case& c : cases) EXPECT_EQ(set(&options, c.name, c.value), c.status) << c.name;
    auto* o = static_cast<SiteGetOptions*>(options);
    for (auto [value, user, domain] : {std::tuple{"DOM\\bob", "bob", "DOM"}, std::tuple{"bob@dom", "bob", "dom"},
                                       std::tuple{"a@b\\c", "c", "a@b"}, std::tuple{"\\bob", "\\bob", ""}}) {
        ASSERT_EQ(set(&options, "HTTP_USER", value), 0u);
        EXPECT_EQ(o->user.view(), user) << value;
        EXPECT_EQ(o->domain.view(), domain) << value;
    }
    EXPECT_EQ(set(&options, "COLLECTION_FOLDER", "a//"), 0u);
    EXPECT_EQ(o->collectionFolder.view(), "a/");
    sitegetFreeOptions(o);
    void* loc = nullptr;
    EXPECT_EQ(ops.openLocation(ops.instance, &loc, "ftp://h/x", 9), PUB_E_SITE_BAD_SCHEME);
    EXPECT_EQ(loc, nullptr);
    PackageHandle* pkg = nullptr;
    EXPECT_EQ(ops.openPackage(ops.instance, nullptr, nullptr, &pkg), PUB_E_SITE_NO_LOCATION);
    EXPECT_EQ(ops.assignEntryFileref(ops.instance, nullptr, nullptr, nullptr), VX_E_NOT_SUPPORTED);
}

TEST_F(SiteOps, SeededRowsOpenInPositionOrderAndDeleteGoesWhole) {
    seed("seeded", 5);
    PackageHandle* pkg = nullptr;
    ASSERT_EQ(open("seeded", &pkg), 0u);
    ASSERT_EQ(pkg->entryCount, 5);   // the item without a type column of ours is no entry
    std::string order;
    for (PackageEntry* e = pkg->entries; e; e = e->next) order += std::string(e->name, e->nameLength) + " ";
    EXPECT_EQ(order, "f4.bin f3.bin f2.bin f1.bin f0.bin ");
    EXPECT_EQ(std::string(pkg->description, pkg->descriptionLength), "seeded");
    peer.reset();
    EXPECT_EQ(ops.deletePackage(ops.instance, pkg, nullptr, nullptr), 0u);
    EXPECT_EQ(count("UpdateListItems"), 1);
    EXPECT_EQ(peer.query("print(sum(1 for i in d['items'] if 'seeded' in i['ref']))"), "0\n");
}

TEST_F(SiteOps, RefusedDeleteStillReleases) {
    seed("refused", 1);
    PackageHandle* pkg = nullptr;
    ASSERT_EQ(open("refused", &pkg), 0u);
    peer.inject(R"({"method": "UpdateListItems", "kind": "error", "code": "0x81020016", "text": "no"})");
    EXPECT_EQ(ops.deletePackage(ops.instance, pkg, nullptr, nullptr), PUB_E_SITE_DELETE_REFUSED);
    EXPECT_NE(peer.query("print(sum(1 for i in d['items'] if 'refused' in i['ref']))"), "0\n");
}

TEST_F(SiteOps, FailuresAnswerTheirStatus) {
    seed("gone", 1);
    PackageHandle* pkg = nullptr;
    EXPECT_NE(open("gone", &pkg, "wrong"), 0u);
    EXPECT_EQ(pkg, nullptr);
    EXPECT_EQ(open("nothing", &pkg), PUB_E_SITE_NO_ROW);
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
    ASSERT_NE(e, nullptr);
    std::string target = peer.dir + "/f0.out";
    EXPECT_NE(ops.retrieveFile(ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath), 0u);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(ops.closePackage(ops.instance, pkg, nullptr, nullptr), 0u);
}

}  // namespace

namespace {

TEST_F(SiteOps, DamagedMemberImagesLeaveNoMember) {
    seed("members", 0);
    for (auto [name, stream] : {std::pair{"short.qam", "AAAABw=="}, std::pair{"dataset.qam", "AAAABAAAAAA="}}) {
        peer.soap("Copy.asmx", "CopyIntoItems",
                  std::string("<SourceUrl>x</SourceUrl><DestinationUrls><string>") + peer.siteUrl() + "/Documents/members/" +
                      name + "</string></DestinationUrls><Fields><FieldInformation Type='Text' InternalName='QELtype' "
                      "Value='mddb'/></Fields><Stream>" + stream + "</Stream>");
    }
    PackageHandle* pkg = nullptr;
    ASSERT_EQ(open("members", &pkg), 0u);
    ASSERT_EQ(pkg->entryCount, 2);
    std::string lib = peer.dir + "/lib";
    std::filesystem::create_directories(lib);
    ASSERT_EQ(qelhost::data::assignLibrary("MLIB", lib), 0u);
    for (PackageEntry* e = pkg->entries; e; e = e->next) {
        EXPECT_EQ(e->kind, ENTRY_MDDB);
        EXPECT_NE(ops.retrieveMember(ops.instance, e, "MLIB    ", 0, nullptr), 0u) << e->name;
    }
    std::vector<std::string> records;
    EXPECT_NE(qelhost::data::readMember("MLIB", "short", "MDDB", records), 0u);
    EXPECT_NE(qelhost::data::readMember("MLIB", "dataset", "MDDB", records), 0u);
    EXPECT_EQ(ops.closePackage(ops.instance, pkg, nullptr, nullptr), 0u);
}

}  // namespace

namespace {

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
    EXPECT_EQ(e->version, 16);
    std::string target = peer.dir + "/new.out";
    EXPECT_EQ(ops.retrieveFile(ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath),
              PUB_E_ENTRY_VERSION);
    EXPECT_EQ(ops.closePackage(ops.instance, pkg, nullptr, nullptr), 0u);
    // The failed open leaves no temporary archive and no fileref (the fixture checks the host).
    PackageHandle* archive = nullptr;
    EXPECT_NE(open("limits/bad.qpk", &archive), 0u);
    EXPECT_EQ(archive, nullptr);
}

}  // namespace

namespace {

TEST_F(SiteOps, ArchivePackagesShareOneZipget) {
    // A folder package first (it makes the folder and the site's columns), then the archive in it.
    for (const char* mode : {"--option INITIALIZE_SITE= ", "--archive-mode --archive-name sample "}) {
        std::string out;
        std::string cmd = std::string(QELHOST_PATH) + " publish --to SHAREPOINT " + mode + "--option SITE_URL=" +
                          peer.siteUrl() + " --option LIST_NAME=Documents --option COLLECTION_FOLDER=arch "
                          "--option HTTP_USER='QELDOM\\alice' --option HTTP_PASSWORD=pw-of-alice "
                          "--file " QEL_SOURCE_DIR "/samples/logo.bin 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ASSERT_EQ(pclose(p), 0) << out;
    }
    PackageHandle* first = nullptr;
    PackageHandle* second = nullptr;
    ASSERT_EQ(open("arch/sample.qpk", &first), 0u);
    auto* inst = static_cast<SiteGetInstance*>(ops.instance);
    HostModule* loaded = sitegetArchiveRow(inst).module;
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(open("arch/sample.qpk", &second), 0u);
    EXPECT_EQ(sitegetArchiveRow(inst).module, loaded);
    ASSERT_NE(first->forward, nullptr);
    ASSERT_NE(first->entries, nullptr);
    std::string target = peer.dir + "/logo.out";
    ASSERT_EQ(ops.retrieveFile(ops.instance, first->entries, static_cast<int32_t>(target.size()), target.data(),
                               kTargetPath), 0u);
    EXPECT_EQ(std::filesystem::file_size(target), std::filesystem::file_size(QEL_SOURCE_DIR "/samples/logo.bin"));
    EXPECT_EQ(ops.closePackage(ops.instance, first, nullptr, nullptr), 0u);
    EXPECT_EQ(ops.closePackage(ops.instance, second, nullptr, nullptr), 0u);
}

}  // namespace

namespace {

TEST_F(SiteOps, HtmlPiecesComeInPositionOrder) {
    seed("hs", 0);
    peer.soap("Webs.asmx", "UpdateColumns",
              "<newFields><Fields><Method ID='1'><Field Type='Text' Name='QELsubType' DisplayName='QELsubType'/>"
              "</Method></Fields></newFields>");
    peer.soap("Lists.asmx", "UpdateListItems",
              "<listName>Documents</listName><updates><Batch RootFolder='/sites/qel/Documents/hs'><Method ID='1' "
              "Cmd='New'><Field Name='FSObjType'>1</Field><Field Name='BaseName'>set</Field><Field Name='QELtype'>"
              "htmlset</Field><Field Name='QELposition'>1</Field></Method></Batch></updates>");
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
    ASSERT_EQ(pkg->entryCount, 2);
    auto names = [](const HtmlSetArea& h) {
        std::string out;
        for (int32_t i = 0; i < h.bodyCount; ++i) out += std::string(h.bodies[i]->name, h.bodies[i]->nameLength) + " ";
        return out;
    };
    PackageEntry* set = pkg->entries;
    ASSERT_EQ(set->kind, ENTRY_HTML);
    EXPECT_EQ(names(set->area.html), "b1.html b2.html ");
    EXPECT_EQ(std::string(set->area.html.frame.name, set->area.html.frame.nameLength), "f.html");
    PackageEntry* loose = set->next;
    ASSERT_EQ(loose->kind, ENTRY_HTML);
    EXPECT_EQ(names(loose->area.html), "l0.html l1.html ");
    // The second body's document, read through the reader.
    EntryReaderOps readerOps{};
    void* reader = nullptr;
    ASSERT_EQ(ops.openEntryReader(ops.instance, set, &readerOps, &reader), 0u);
    int32_t length = 0;
    const void* data = nullptr;
    ASSERT_EQ(readerOps.readPiece(ops.instance, set, 1, 1, reader, &length, &data), 0u);
    EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(length)), "<p></p>");
    EXPECT_EQ(readerOps.readPiece(ops.instance, set, 1, 1, reader, &length, &data), VX_S_END_OF_DATA);
    EXPECT_EQ(readerOps.close(reader), 0u);
    EXPECT_EQ(ops.closePackage(ops.instance, pkg, nullptr, nullptr), 0u);
}

}  // namespace
