// Publishing to SharePoint through the host's publishing routine, against the SharePoint test
// peer, read back from the peer's store.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include "host/publish/publish_routine.h"
#include "siteput/siteput_status.h"
#include "tests/peers/sharepoint_peer.h"
#include "tests/support/host_fixture.h"

namespace {

namespace pub = qelhost::publish;
namespace fs = std::filesystem;

class SitePublishTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_TRUE(peer.start());
        dir = peers::tempDir("qel-siteput");
    }
    void TearDown() override {
        HostTest::TearDown();
        fs::remove_all(dir);
    }
    std::string file(const std::string& name, const std::string& content) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    pub::EntrySpec fileEntry(int32_t kind, const std::string& path, const std::string& description = "") {
        pub::EntrySpec e;
        e.kind = kind;
        e.path = path;
        e.sourceKind = 1;
        e.description = description;
        e.version = 3;
        return e;
    }
    std::vector<std::pair<std::string, std::string>> options(const std::string& folder,
                                                             std::vector<std::pair<std::string, std::string>> more = {}) {
        std::vector<std::pair<std::string, std::string>> o{{"SITE_URL", peer.siteUrl() + "/"},
                                                           {"LIST_NAME", "Documents"},
                                                           {"COLLECTION_FOLDER", folder},
                                                           {"HTTP_USER", "QELDOM\\alice"},
                                                           {"HTTP_PASSWORD", "pw-of-alice"}};
        for (auto& m : more) o.push_back(m);
        return o;
    }
    StatusCode publish(const pub::PackageSpec& package, std::vector<std::pair<std::string, std::string>> opts,
                       pub::PublishOutcome* out = nullptr) {
        pub::PublishSpec spec;
        spec.to = "SHAREPOINT";
        spec.options = std::move(opts);
        pub::PublishOutcome local;
        StatusCode st = pub::publishPackage(host(), package, spec, out ? out : &local);
        return st;
    }
    // Site columns and content types, once per peer.
    void initializeSite() {
        pub::PackageSpec empty;
        ASSERT_EQ(publish(empty, options("unused", {{"INITIALIZE_SITE", ""}})), 0u);
    }
    std::string q(const std::string& python) { return peer.query(python); }
    std::string methods() {
        return q("print(' '.join(e['method'] for e in d['log']))");
    }

    peers::SharePointPeer peer;
    std::string dir;
};

TEST_F(SitePublishTest, SiteSetUpCreatesWhatIsMissingOnceAndLaterOnlyAsks) {
    initializeSite();
    EXPECT_EQ(methods(), "GetContentTypes UpdateColumns CreateContentType ApplyContentTypeToList CreateContentType "
                         "ApplyContentTypeToList CreateContentType ApplyContentTypeToList CreateContentType "
                         "ApplyContentTypeToList\n");
    EXPECT_EQ(q("print(sorted(d['columns'].items())[11], len(d['columns']))"), "('QELposition', 'Number') 16\n");
    EXPECT_EQ(q("print(d['listTypes']['Documents'])"),
              "['Document', 'Folder', 'QEL Collection', 'QEL HTML Set', 'QEL Document', 'QEL Archive']\n");
    peer.reset();
    initializeSite();
    EXPECT_EQ(methods(), "GetContentTypes GetListContentTypes\n");
}

TEST_F(SitePublishTest, FilesAndNestedPackagesBecomeDocumentsAndFoldersInUploadOrder) {
    initializeSite();
    peer.reset();
    std::string binary;
    std::mt19937 rng(7);
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>(rng() & 0xff);
    pub::PackageSpec package;
    package.description = "quarterly";
    package.abstract = "the abstract";
    package.entries.push_back(fileEntry(4, file("notes.txt", "a\nbc\n\n"), "some notes"));
    package.entries.push_back(fileEntry(5, file("blob.bin", binary)));
    auto inner = std::make_shared<pub::PackageSpec>();
    inner->entries.push_back(fileEntry(5, file("one.bin", "x")));
    pub::EntrySpec nested;
    nested.kind = 1;
    nested.nested = inner;
    package.entries.push_back(nested);
    package.entries.push_back(fileEntry(5, file("empty.bin", "")));
    pub::PublishOutcome out;
    ASSERT_EQ(publish(package, options("q1"), &out), 0u) << out.message;
    EXPECT_EQ(out.archiveName, "q1");

    std::string root = peer.listRoot();
    EXPECT_EQ(peer.file(root + "/q1/notes.txt"), "a\r\nbc\r\n\r\n");
    EXPECT_EQ(peer.file(root + "/q1/blob.bin"), binary);
    EXPECT_EQ(peer.file(root + "/q1/empty.bin"), "");
    // Folders and documents numbered in upload order across the nested folder.
    std::string rows = q("import re\nfor i in d['items']:\n"
                         "    print(re.sub(r'/s[0-9a-f]{7}', '/<n>', i['ref'][len('" + root + "/'):]), "
                         "i['fields'].get('QELtype'), i['fields'].get('QELposition'), i['fields'].get('QELversion'), "
                         "i['fields'].get('ContentType'))");
    EXPECT_EQ(rows, "q1 package 0 10 QEL Collection\n"
                    "q1/notes.txt txtfile 1 3 QEL Document\n"
                    "q1/blob.bin binfile 2 3 QEL Document\n"
                    "q1/<n> package 3 10 QEL Collection\n"
                    "q1/<n>/one.bin binfile 4 3 QEL Document\n"
                    "q1/empty.bin binfile 5 3 QEL Document\n");
    EXPECT_EQ(q("f=[i for i in d['items'] if i['ref'].endswith('q1')][0]['fields']\n"
                "print(f['QELdescription'], '|', f['QELabstract'], '|', f['QELpublisherAlias'].split(' ')[1], "
                "len(f['QELcreationDatetime']))"),
              "quarterly | the abstract | \"QELDOM\\alice\" 18\n");
    EXPECT_EQ(q("print([i['fields'].get('QELmaximumLength') for i in d['items'] if i['ref'].endswith('.txt') or "
                "i['ref'].endswith('blob.bin')], [i['fields'].get('QELdescription') for i in d['items'] if "
                "i['ref'].endswith('.txt')])"),
              "['32767', '8092'] ['some notes']\n");
    // One request per folder and per document, besides the existence query of the generated name.
    EXPECT_EQ(methods(), "GetList UpdateListItems CopyIntoItems CopyIntoItems GetListItems UpdateListItems "
                         "CopyIntoItems CopyIntoItems\n");
}

}  // namespace
