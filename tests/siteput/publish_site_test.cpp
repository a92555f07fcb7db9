// Publishing to SharePoint through the host's publishing routine, against the SharePoint test
// peer, read back from the peer's store.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include "common/csv_writer.h"
#include "common/host_services.h"
#include "common/packed_record.h"
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"
#include "host/publish/publish_routine.h"
#include "siteput/siteput_internal.h"
#include "common/status.h"
#include "tests/peers/sharepoint_peer.h"
#include "tests/support/host_fixture.h"

namespace {

namespace pub = qelhost::publish;
namespace fs = std::filesystem;

// Packages built in memory are sent through publishPackage to a SharePoint peer started for the
// test, and the outcome is judged by the status, the messages, and the items, files and request
// log the peer kept. fileEntry and options describe what goes where, publish runs it, and q
// evaluates Python over the peer's data as d. For a publish to succeed, initializeSite or the
// INITIALIZE_SITE option has to come first. peer.reset empties the request log while columns,
// types and documents stay, so it goes before the requests that a test wants to count.
class SitePublishTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // A page holds two rows, so a folder with three documents already needs more than one
        // GetListItems request; the request logs expected below depend on this value.
        peer.rowLimit = 2;   // every list query pages
        ASSERT_TRUE(peer.start());
        dir = peers::tempDir("qel-siteput");
    }
    void TearDown() override {
        // The host goes down before its files are removed: some tests assign a library under dir,
        // which the host may hold until then.
        HostTest::TearDown();
        fs::remove_all(dir);
    }
    // Binary mode keeps line ends as given, so a CRLF found on the peer was made by the publish.
    // The temporary stream closes at the end of its statement, so the content is on disk when the
    // path is returned. A name used twice overwrites the earlier file, and a name with a folder in
    // it needs that folder to exist.
    std::string file(const std::string& name, const std::string& content) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // The kind decides how the content travels: 4 is stored as a txtfile with CRLF line ends, 5 as
    // a binfile byte for byte. The version 3 given here comes back as QELversion 3 on the
    // document.
    pub::EntrySpec fileEntry(int32_t kind, const std::string& path, const std::string& description = "") {
        pub::EntrySpec e;
        e.kind = kind;
        e.path = path;
        e.sourceKind = 1;
        e.description = description;
        e.version = 3;
        return e;
    }
    // Tests replace options by index, o[0] for the site address and o[2] for the folder, so the
    // order of the first entries has to stay. Those in more come last and override an earlier one
    // of the same name: adding HTTP_PASSWORD=wrong makes the login fail although the right
    // password stands before it.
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
    // Mode 0 stores the entries as separate documents in a folder, mode 1 stores one archive
    // document named by archiveName. A caller that passes no out gets just the status; the outcome
    // then lands in local.
    StatusCode publish(const pub::PackageSpec& package, std::vector<std::pair<std::string, std::string>> opts,
                       pub::PublishOutcome* out = nullptr, uint32_t mode = 0) {
        pub::PublishSpec spec;
        spec.to = "SHAREPOINT";
        spec.options = std::move(opts);
        spec.mode = mode;
        spec.returnLocation = true;
        spec.archiveName = "pkg.qpk";
        pub::PublishOutcome local;
        StatusCode st = pub::publishPackage(host(), package, spec, out ? out : &local);
        return st;
    }
    // Site columns and content types, once per peer.
    void initializeSite() {
        // An empty package with INITIALIZE_SITE stands for the set-up alone. The folder named
        // unused is not made, as the log in the next test shows by holding no UpdateListItems.
        pub::PackageSpec empty;
        ASSERT_EQ(publish(empty, options("unused", {{"INITIALIZE_SITE", ""}})), 0u);
    }
    std::string q(const std::string& python) { return peer.query(python); }
    // Lists the request names in the order of the log, separated by blanks. print ends with a line
    // feed even for an empty log, so no request at all reads as a lone line feed.
    std::string methods() {
        return q("print(' '.join(e['method'] for e in d['log']))");
    }

    peers::SharePointPeer peer;
    std::string dir;
};

TEST_F(SitePublishTest, SiteSetUpCreatesWhatIsMissingOnceAndLaterOnlyAsks) {
    initializeSite();
    // With none of the types on the site, the columns come first and then four pairs of requests,
    // one creating a type and one attaching it to the list. The second run below finds everything
    // in place and sends just two questions.
    EXPECT_EQ(methods(), "GetContentTypes GetColumns UpdateColumns CreateContentType ApplyContentTypeToList "
                         "CreateContentType ApplyContentTypeToList CreateContentType ApplyContentTypeToList "
                         "CreateContentType ApplyContentTypeToList\n");
    // Sorted by name the columns count from 0, so index 11 is the twelfth of the 16. QELposition
    // has to be a Number, which the set-up also demands of a column that is already there.
    EXPECT_EQ(q("print(sorted(d['columns'].items())[11], len(d['columns']))"), "('QELposition', 'Number') 16\n");
    EXPECT_EQ(q("print(d['listTypes']['Documents'])"),
              "['Document', 'Folder', 'QEL Collection', 'QEL HTML Set', 'QEL Document', 'QEL Archive']\n");
    peer.reset();
    initializeSite();
    EXPECT_EQ(methods(), "GetContentTypes GetListContentTypes\n");
}

// A set-up that stopped half-way is finished by the next one, which makes only what is missing.
TEST_F(SitePublishTest, SiteSetUpFinishesWhatAnEarlierOneLeftHalfDone) {
    // The fault hits the third type, after the columns and two types were made. The next run
    // therefore finds 16 columns and sends no UpdateColumns, then creates and attaches the two
    // types still missing.
    peer.inject(R"({"method":"CreateContentType","nth":3,"kind":"fault","text":"busy","code":"0x80131600"})");
    pub::PackageSpec empty;
    pub::PublishOutcome out;
    EXPECT_EQ(publish(empty, options("unused", {{"INITIALIZE_SITE", ""}}), &out), PUB_E_SITE_CREATE_TYPE);
    EXPECT_EQ(q("print(len(d['columns']), [t['name'] for t in d['types'] if t['name'].startswith('QEL')])"),
              "16 ['QEL Collection', 'QEL HTML Set']\n");
    peer.reset();
    initializeSite();
    // Here the list's own types are asked for too: a type may exist on the site without being
    // attached to the list, which takes a separate request.
    EXPECT_EQ(methods(), "GetContentTypes GetListContentTypes GetColumns CreateContentType ApplyContentTypeToList "
                         "CreateContentType ApplyContentTypeToList\n");
    EXPECT_EQ(q("print(d['listTypes']['Documents'])"),
              "['Document', 'Folder', 'QEL Collection', 'QEL HTML Set', 'QEL Document', 'QEL Archive']\n");
    peer.reset();
    initializeSite();
    EXPECT_EQ(methods(), "GetContentTypes GetListContentTypes\n");
    pub::PackageSpec package;
    package.entries.push_back(fileEntry(5, file("a.bin", "a")));
    // The finished site has to take a real package as well, not just answer the questions.
    EXPECT_EQ(publish(package, options("after")), 0u);
}

// What exists with the package's names but cannot serve is named, and nothing is made.
TEST_F(SitePublishTest, SiteSetUpNamesWhatExistsAndIsWrong) {
    pub::PackageSpec empty;
    pub::PublishOutcome out;
    // Joins the publish's answer with the messages issued on the host, then clears the latter, so
    // that the next call sees just what its own publish issued.
    auto said = [&] {
        std::string all = out.message + "\n";
        for (const auto& m : host().issuedMessages()) all += m + "\n";
        host().clearIssuedMessages();
        return all;
    };
    // Plants a text column under a name that the package needs as a number. The request goes
    // straight to the peer's service and bypasses the publisher.
    peer.soap("Webs.asmx", "UpdateColumns",
              "<newFields><Fields><Method ID='1'><Field Type='Text' Name='QELposition' DisplayName='Position'/>"
              "</Method></Fields></newFields>");
    host().clearIssuedMessages();
    EXPECT_EQ(publish(empty, options("unused", {{"INITIALIZE_SITE", ""}}), &out), PUB_E_SITE_COLUMNS);
    std::string text = said();
    EXPECT_NE(text.find("QELposition exists on the site with the type Text; published items need the type Number."),
              std::string::npos) << text;
    // The one column is the planted one, so the others were not added beside it.
    EXPECT_EQ(q("print(len(d['columns']), len(d['types']))"), "1 3\n");

    // A second peer is needed because the first one still holds the bad column, which would end
    // the set-up there again.
    peers::SharePointPeer other;
    ASSERT_TRUE(other.start());
    // In SharePoint 0x0120 is the folder type and 0x0101 the document type. A QEL Document that
    // derives from the folder type cannot serve for uploaded files, so finding the name on the
    // site is not enough.
    other.soap("Webs.asmx", "CreateContentType",
               "<displayName>QEL Document</displayName><parentType>0x0120</parentType><newFields/>"
               "<contentTypeProperties><ContentType Name='QEL Document'/></contentTypeProperties>");
    auto o = options("unused", {{"INITIALIZE_SITE", ""}});
    o[0].second = other.siteUrl();
    EXPECT_EQ(publish(empty, o, &out), PUB_E_SITE_CREATE_TYPE);
    text = said();
    EXPECT_NE(text.find("The content type QEL Document could not be created: 0x0120"), std::string::npos) << text;
    EXPECT_NE(text.find("exists on the site but does not derive from 0x0101."), std::string::npos) << text;
    // Zero columns shows that the existing types are examined before the columns are created.
    EXPECT_EQ(other.query("print(len(d['columns']))"), "0\n");
}

TEST_F(SitePublishTest, FilesAndNestedPackagesBecomeDocumentsAndFoldersInUploadOrder) {
    initializeSite();
    peer.reset();
    std::string binary;
    // A fixed seed gives the same 70000 bytes in each run. Random bytes bring zeros and lone line
    // feeds, which have to come back unchanged for a binary entry while those of the text entry
    // are converted.
    std::mt19937 rng(7);
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>(rng() & 0xff);
    pub::PackageSpec package;
    package.description = "quarterly";
    package.abstract = "the abstract";
    package.entries.push_back(fileEntry(4, file("notes.txt", "a\nbc\n\n"), "some notes"));
    package.entries.push_back(fileEntry(5, file("blob.bin", binary)));
    auto inner = std::make_shared<pub::PackageSpec>();
    inner->entries.push_back(fileEntry(5, file("one.bin", "x")));
    // No nestedName is set, so the folder gets a generated name; the query below replaces it by
    // <n> to make the rows comparable.
    pub::EntrySpec nested;
    nested.kind = 1;
    nested.nested = inner;
    package.entries.push_back(nested);
    package.entries.push_back(fileEntry(5, file("empty.bin", "")));
    pub::PublishOutcome out;
    ASSERT_EQ(publish(package, options("q1"), &out), 0u) << out.message;
    EXPECT_EQ(out.archiveName, "q1");

    std::string root = peer.listRoot();
    // a, bc and the empty third line each end in CRLF: three line feeds become three pairs, and
    // nothing is added at the end.
    EXPECT_EQ(peer.file(root + "/q1/notes.txt"), "a\r\nbc\r\n\r\n");
    EXPECT_EQ(peer.file(root + "/q1/blob.bin"), binary);
    EXPECT_EQ(peer.file(root + "/q1/empty.bin"), "");
    // Folders and documents numbered in upload order across the nested folder.
    std::string rows = q("import re\nfor i in d['items']:\n"
                         "    print(re.sub(r'/s[0-9a-f]{7}', '/<n>', i['ref'][len('" + root + "/'):]), "
                         "i['fields'].get('QELtype'), i['fields'].get('QELposition'), i['fields'].get('QELversion'), "
                         "i['fields'].get('ContentType'))");
    // One counter runs through the package: the top folder has 0, the first two files 1 and 2, the
    // nested folder 3 and its file 4, and empty.bin goes on with 5 after the nested package is
    // done. Folders carry version 10, documents the 3 from fileEntry.
    EXPECT_EQ(rows, "q1 package 0 10 QEL Collection\n"
                    "q1/notes.txt txtfile 1 3 QEL Document\n"
                    "q1/blob.bin binfile 2 3 QEL Document\n"
                    "q1/<n> package 3 10 QEL Collection\n"
                    "q1/<n>/one.bin binfile 4 3 QEL Document\n"
                    "q1/empty.bin binfile 5 3 QEL Document\n");
    // The alias has several parts divided by blanks, and the second is the user with its domain in
    // quotes. Of the creation time just the length is compared, since its value changes from run
    // to run.
    EXPECT_EQ(q("f=[i for i in d['items'] if i['ref'].endswith('q1')][0]['fields']\n"
                "print(f['QELdescription'], '|', f['QELabstract'], '|', f['QELpublisherAlias'].split(' ')[1], "
                "len(f['QELcreationDatetime']))"),
              "quarterly | the abstract | \"QELDOM\\alice\" 18\n");
    // The length is not measured from the content: notes.txt has no line longer than two
    // characters and still reports 32767, while the binary file reports 8092.
    EXPECT_EQ(q("print([i['fields'].get('QELmaximumLength') for i in d['items'] if i['ref'].endswith('.txt') or "
                "i['ref'].endswith('blob.bin')], [i['fields'].get('QELdescription') for i in d['items'] if "
                "i['ref'].endswith('.txt')])"),
              "['32767', '8092'] ['some notes']\n");
    // One request per folder and per document, besides the queries of what is beside the
    // target, of the target and of the generated name; each folder is counted (page by page)
    // for its completion mark, the nested one marked in place, the staged one marked as it
    // takes its name.
    EXPECT_EQ(methods(), "GetList GetListItems GetListItems UpdateListItems CopyIntoItems CopyIntoItems GetListItems UpdateListItems "
                         "CopyIntoItems GetListItems GetListItems UpdateListItems CopyIntoItems GetListItems "
                         "GetListItems GetListItems UpdateListItems\n");
    // Direct entries are counted, whatever their kind: notes.txt, blob.bin, the nested folder and
    // empty.bin make 4, and one.bin counts for the nested folder alone.
    EXPECT_EQ(q("print([(i['ref'].rsplit('/', 1)[1] == 'q1', i['fields']['QELsubType']) for i in d['items'] "
                "if i['folder']])"),
              "[(True, 'entries=4'), (False, 'entries=1')]\n");
}

TEST_F(SitePublishTest, IfExistsDecidesWhatHappensToAnExistingFolder) {
    initializeSite();
    pub::PackageSpec first;
    for (const char* n : {"a.bin", "b.bin", "c.bin"}) first.entries.push_back(fileEntry(5, file(n, n)));
    ASSERT_EQ(publish(first, options("p")), 0u);
    pub::PackageSpec second;
    // The same name gives the same path, so the first package's source file is overwritten here.
    // That package was published already and is not sent again.
    second.entries.push_back(fileEntry(5, file("c.bin", "c again")));
    second.entries.push_back(fileEntry(5, file("d.bin", "d")));
    auto docs = [&] {
        // Pairs of name and position show both which documents are there and whether they were
        // numbered anew. Folders are left out, and sorting makes the order of the items
        // irrelevant.
        return q("print(sorted((i['ref'].rsplit('/',1)[1], i['fields'].get('QELposition')) for i in d['items'] "
                 "if not i['folder']))");
    };
    std::string before = docs();
    EXPECT_EQ(before, "[('a.bin', '1'), ('b.bin', '2'), ('c.bin', '3')]\n");
    // NOREPLACE: refused, nothing deleted.
    EXPECT_EQ(publish(second, options("p", {{"IF_EXISTS", "NOREPLACE"}})), PUB_E_EXISTS_NOREPLACE);
    EXPECT_EQ(docs(), before);
    // UPDATE: a document stored again keeps its position; new ones follow the largest (read
    // over several pages).
    EXPECT_EQ(publish(second, options("p", {{"IF_EXISTS", "update"}})), 0u);
    // c.bin was sent as the first entry but keeps 3, and d.bin takes 3 + 1. a.bin and b.bin stay,
    // since an update does not remove what the new package lacks.
    EXPECT_EQ(docs(), "[('a.bin', '1'), ('b.bin', '2'), ('c.bin', '3'), ('d.bin', '4')]\n");
    EXPECT_EQ(peer.file(peer.listRoot() + "/p/c.bin"), "c again");
    // No IF_EXISTS: the new package is made in a staging folder, the old one moved aside, the
    // new one renamed into its place, and the old one deleted (by its own ID and FileRef).
    peer.reset();
    EXPECT_EQ(publish(second, options("p")), 0u);
    // A replacement is a new package: numbering starts at 1 again, and a.bin and b.bin are gone.
    EXPECT_EQ(docs(), "[('c.bin', '1'), ('d.bin', '2')]\n");
    // Reads the command and the folder name from each update in the log. The delete carries no
    // BaseName, so its name is the last segment of FileRef; the 32 hex digits that differ per run
    // become <n>. The order is the point: the old folder still exists under its qelold name until
    // the new one has become p.
    EXPECT_EQ(q("import re\nout = []\nfor e in d['log']:\n"
                "    if e['method'] != 'UpdateListItems': continue\n"
                "    u = e['params']['updates']\n"
                "    name = (re.findall(r'Name=\"BaseName\">([^<]*)<', u) or\n"
                "            [re.findall(r'Name=\"FileRef\">([^<]*)<', u)[0].split('/')[-1]])[0]\n"
                "    out.append((re.findall(r'Cmd=\"(\\w+)\"', u)[0], re.sub(r'-[0-9a-f]{32}-', '-<n>-', name)))\n"
                "print(out)"),
              "[('New', 'qelstage-<n>-p'), ('Update', 'qelold-<n>-p'), ('Update', 'p'), ('Delete', 'qelold-<n>-p')]\n");
    // A folder made by someone else (no QELposition): UPDATE refuses it, UPDATEANY uses it.
    peer.soap("Lists.asmx", "UpdateListItems",
              "<listName>Documents</listName><updates><Batch><Method ID='1' Cmd='New'><Field Name='FSObjType'>1"
              "</Field><Field Name='BaseName'>foreign</Field></Method></Batch></updates>");
    EXPECT_EQ(publish(second, options("foreign", {{"IF_EXISTS", "UPDATE"}})), PUB_E_NO_PROPERTIES);
    EXPECT_EQ(publish(second, options("foreign", {{"IF_EXISTS", "UPDATEANY"}})), 0u);
    EXPECT_EQ(peer.file(peer.listRoot() + "/foreign/d.bin"), "d");
}

// The cases publish the same three files and fail at different points; the number of uploads shows
// where the publish stopped. With the second document refused, 2 uploads were sent and c.bin was
// not tried. Moving the old folder aside comes after the new package is complete in staging, so
// that failure is seen after 3.
TEST_F(SitePublishTest, FailuresStopThePackageWithTheRequestsStatus) {
    initializeSite();
    pub::PackageSpec package;
    for (const char* n : {"a.bin", "b.bin", "c.bin"}) package.entries.push_back(fileEntry(5, file(n, n)));
    // inject is the fault given to the peer, empty where the options alone cause the failure. more
    // is appended to the usual options and overrides them.
    struct Case {
        const char* what;
        std::string inject;
        std::vector<std::pair<std::string, std::string>> more;
        std::string folder;
        StatusCode expected;
        int uploads;   // CopyIntoItems requests sent
    } cases[] = {
        {"CopyResult error on the second document",
         R"({"method":"CopyIntoItems","nth":2,"kind":"error","code":"DestinationCheckedOut","text":"checked out"})", {},
         "f1", PUB_E_SITE_UPLOAD, 2},
        {"SOAP fault on the first document", R"({"method":"CopyIntoItems","kind":"fault","text":"no"})", {}, "f2",
         PUB_E_SITE_UPLOAD, 1},
        {"folder error code", R"({"method":"UpdateListItems","kind":"error","code":"0x81020014"})", {}, "f3",
         PUB_E_SITE_9A9, 0},
        {"parent folder missing", "", {}, "no/such/parent", PUB_E_SITE_9B3, 0},
        {"wrong password", "", {{"HTTP_PASSWORD", "wrong"}}, "f4", VX_E_SOAP_HTTP, 0},
        {"no such list", "", {{"LIST_NAME", "Nothing"}}, "f5", PUB_E_SITE_FOLDER, 0},
        {"fault on moving the existing folder aside",
         R"({"method":"UpdateListItems","kind":"fault","match":"Cmd=\"Update\""})", {}, "there",
         PUB_E_SITE_UPDATE_ITEM, 3},
    };
    // The last case needs a folder to move aside. Its injection matches the Update command, so the
    // New request that makes the staging folder passes.
    ASSERT_EQ(publish(package, options("there")), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the log of the case before, so that the uploads counted are this case's own.
        peer.reset();
        if (!c.inject.empty()) peer.inject(c.inject);
        pub::PublishOutcome out;
        EXPECT_EQ(publish(package, options(c.folder, c.more), &out), c.expected) << out.message;
        EXPECT_EQ(q("print(sum(1 for e in d['log'] if e['method'] == 'CopyIntoItems'))"),
                  std::to_string(c.uploads) + "\n");
    }
    // An encoded password is decoded before it is used.
    HostKernel* k = control()->kernel;
    PoolAttributes attrs{0, 0, nullptr, "enc"};
    MemPool* pool = nullptr;
    k->createPool(k, &attrs, &pool);
    vxServiceGroupLoad(131579, "REPOCLI ", 2);
    char* encoded = nullptr;
    int32_t encodedLength = 0;
    ASSERT_EQ(vxPasswordEncode(pool, "pw-of-alice", 11, &encoded, &encodedLength), 0u);
    // Copies the text before the pool that vxPasswordEncode worked with is destroyed.
    std::string encodedText(encoded, static_cast<size_t>(encodedLength));
    pool->destroy(pool);
    // rfind from position 0 is a prefix test. Without it, a password handed back in plain form
    // would let the publish below succeed and prove nothing about decoding.
    ASSERT_EQ(encodedText.rfind("{qel1}", 0), 0u);
    EXPECT_EQ(publish(package, options("enc", {{"HTTP_PASSWORD", encodedText}})), 0u);

    // This peer is not started. Its port is just a free one, so nothing listens there and the
    // connection itself fails, before a server could answer.
    peers::SharePointPeer closed;
    closed.port = peers::freePort();
    std::vector<std::pair<std::string, std::string>> o = options("x");
    o[0].second = closed.siteUrl();
    EXPECT_EQ(publish(package, o), VX_E_HTTP_CONNECT);
}

// COLLECTION_URL and PARENT_URL are split where the server says their web ends, wherever
// the site lies; the list is named by its URL segment there.
TEST_F(SitePublishTest, UrlsFindTheirSiteWhereverItLies) {
    pub::PackageSpec package;
    package.entries.push_back(fileEntry(5, file("a.bin", "alpha")));
    // Neither the path /projects/x nor the root site has the /sites/ segment of the usual
    // addresses, so the end of the web cannot be told from the shape of the URL.
    for (const std::string& sitePath : {std::string("/projects/x"), std::string()}) {
        SCOPED_TRACE("site at '" + sitePath + "'");
        peers::SharePointPeer other;
        other.sitePath = sitePath;
        ASSERT_TRUE(other.start());
        // SITE_URL and LIST_NAME are left out because they would conflict with COLLECTION_URL,
        // which already names the site, the list and the folder.
        auto o = [&](const std::string& name, const std::string& url, bool init) {
            std::vector<std::pair<std::string, std::string>> v{{name, url},
                                                               {"HTTP_USER", "QELDOM\\alice"},
                                                               {"HTTP_PASSWORD", "pw-of-alice"}};
            if (init) v.push_back({"INITIALIZE_SITE", ""});
            return v;
        };
        // PARENT_URL below points at this folder, which the publishes themselves do not make.
        other.plainFolder("p1");
        other.reset();   // the log holds the publishes' own calls
        pub::PublishOutcome out;
        std::string listUrl = other.siteUrl() + "/Shared%20Documents";
        // The set-up runs in the same publish that stores the package, so one call takes the site
        // from bare to filled.
        EXPECT_EQ(publish(package, o("COLLECTION_URL", listUrl + "/c1/", true), &out), 0u) << out.message;
        EXPECT_EQ(other.file(other.listRoot() + "/c1/a.bin"), "alpha");
        EXPECT_EQ(publish(package, o("PARENT_URL", listUrl + "/p1", false), &out), 0u) << out.message;
        // With PARENT_URL the options do not name the package's own folder under p1, so the query
        // matches the start and the end of the path and leaves the middle open.
        EXPECT_EQ(other.query("print(sum(1 for i in d['items'] if i['ref'].startswith('" + other.listRoot() +
                              "/p1/') and i['ref'].endswith('/a.bin')))"),
                  "1\n");
        // Every call went to the site's own services but the question of where the web is.
        EXPECT_EQ(other.query("print(sorted(set(e['path'] for e in d['log'] if e['method'] != 'WebUrlFromPageUrl')))"),
                  "['" + sitePath + "/_vti_bin/Copy.ASMX', '" + sitePath + "/_vti_bin/Lists.ASMX', '" + sitePath +
                      "/_vti_bin/Webs.ASMX']\n");
    }
}

// Real servers answer WebUrlFromPageUrl with a final '/', for the root web too: the web is
// still where the server says, so a site outside a managed path is found, and no note says
// that the split guessed from the URL was used instead.
TEST_F(SitePublishTest, AWebUrlWithAFinalSlashIsStillTheServersAnswer) {
    std::string data = file("a.bin", "alpha");
    for (const std::string& sitePath : {std::string("/projects/x"), std::string()}) {
        SCOPED_TRACE("site at '" + sitePath + "'");
        peers::SharePointPeer other;
        other.sitePath = sitePath;
        ASSERT_TRUE(other.start());
        other.config(R"({"webUrlSlash": true})");
        std::string log = dir + "/slash.log";
        // The command runs in its own process, so that its printed notes land in the log file for
        // the check below. The single quotes keep the shell from taking the backslash in the user
        // name, and INITIALIZE_SITE= passes an empty value.
        int rc = peers::sh(std::string(QEL_BINARY_DIR) + "/host/qelhost publish --to SHAREPOINT --option COLLECTION_URL=" +
                           other.siteUrl() + "/Shared%20Documents/c1 --option INITIALIZE_SITE= --option "
                           "'HTTP_USER=QELDOM\\alice' --option HTTP_PASSWORD=pw-of-alice --file " + data + " >" + log +
                           " 2>&1");
        // Read before the checks, so that a failed one prints what the command said.
        std::string said = peers::SharePointPeer::run("cat " + log);
        EXPECT_EQ(rc, 0) << said;
        EXPECT_EQ(other.file(other.listRoot() + "/c1/a.bin"), "alpha") << said;
        // A guess from the URL can hit the right place by chance, so a correct upload is not
        // enough; the absence of the note tells the two ways apart.
        EXPECT_EQ(said.find("[siteput journal]"), std::string::npos) << said;
        EXPECT_EQ(other.query("print(sorted(set(e['path'] for e in d['log'] if e['method'] != 'WebUrlFromPageUrl')))"),
                  "['" + sitePath + "/_vti_bin/Copy.ASMX', '" + sitePath + "/_vti_bin/Lists.ASMX', '" + sitePath +
                      "/_vti_bin/Webs.ASMX']\n");
    }
}

// Two entries that would be one document (the same name, or names that differ in case only,
// which SharePoint takes as one): the second is refused, and the publish leaves nothing.
TEST_F(SitePublishTest, TwoEntriesOfOneNameAreRefusedNotMerged) {
    initializeSite();
    // Two folders let two source files share one name; file does not create them itself.
    fs::create_directories(dir + "/d1");
    fs::create_directories(dir + "/d2");
    std::string first = file("d1/same.txt", "first\n"), second = file("d2/same.txt", "second\n");
    // The second case pairs a text entry with a binary one, so the clash is judged by name and not
    // by kind.
    struct Case {
        const char* what;
        std::string folder;
        std::vector<pub::EntrySpec> entries;
    } cases[] = {
        {"same name", "twice", {fileEntry(4, first), fileEntry(4, second)}},
        {"case only", "cased", {fileEntry(4, first), fileEntry(5, file("SAME.TXT", "upper"))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pub::PackageSpec package;
        package.entries = c.entries;
        pub::PublishOutcome out;
        EXPECT_EQ(publish(package, options(c.folder), &out), PUB_E_ENTRY_NAME_TAKEN);
        // The message has to give the source path of the entry that took the name first, as the
        // document name alone would fit both.
        EXPECT_NE(out.message.find(first), std::string::npos) << out.message;
        EXPECT_NE(out.message.find("same.txt"), std::string::npos) << out.message;
        // Looks for the target folder and for staging folders, since a package is built under a
        // qelstage name until it is complete. Zero means that whatever was sent before the refusal
        // was removed again with its folder.
        EXPECT_EQ(q("print(sum(1 for i in d['items'] if '" + c.folder + "' in i['ref'] or 'qelstage' in i['ref']))"),
                  "0\n");
    }
    // Same names in different folders are different documents.
    pub::PackageSpec apart;
    apart.entries.push_back(fileEntry(4, first));
    auto inner = std::make_shared<pub::PackageSpec>();
    inner->entries.push_back(fileEntry(4, second));
    pub::EntrySpec nested;
    nested.kind = 1;
    // A given name takes the place of the generated one, which makes the path checked below
    // predictable.
    nested.nestedName = "inner";
    nested.nested = inner;
    apart.entries.push_back(nested);
    EXPECT_EQ(publish(apart, options("apart")), 0u);
    EXPECT_EQ(peer.file(peer.listRoot() + "/apart/inner/same.txt"), "second\r\n");
}

// Failures name what failed and what the server said; notes read as words.
TEST_F(SitePublishTest, MessagesNameTheCause) {
    pub::PackageSpec package;
    package.entries.push_back(fileEntry(5, file("a.bin", std::string(5000, 'a'))));
    // Messages show the blank in the list's address as %20, so the expected parts are built the
    // same way.
    std::string folderUrl = peer.siteUrl() + "/Shared%20Documents/";
    pub::PublishOutcome out;
    // What was issued and what the publish answered.
    auto said = [&] {
        std::string all = out.message + "\n";
        for (const auto& m : host().issuedMessages()) all += m + "\n";
        host().clearIssuedMessages();
        return all;
    };
    // A list without the content types refuses the folder.
    host().clearIssuedMessages();
    // This has to run before initializeSite. The server's code 0x81020014 is to be reported as it
    // came, together with INITIALIZE_SITE as the way out.
    EXPECT_EQ(publish(package, options("early"), &out), PUB_E_SITE_9A9);
    std::string early = said();
    EXPECT_NE(early.find(folderUrl + "early"), std::string::npos) << early;
    EXPECT_NE(early.find("0x81020014"), std::string::npos) << early;
    EXPECT_NE(early.find("INITIALIZE_SITE"), std::string::npos) << early;
    initializeSite();
    std::string issued = said();
    EXPECT_NE(issued.find("NOTE: The missing site columns and content types were created"), std::string::npos) << issued;
    EXPECT_EQ(issued.find("0x001499"), std::string::npos) << issued;

    // said lists parts to be found somewhere in the answer or the issued messages, so the wording
    // around them may change. The address of the document or folder is among them in each case,
    // beside the server's code where the server refused.
    struct Case {
        const char* what;
        std::string inject;
        std::vector<std::pair<std::string, std::string>> more;
        std::string folder;
        StatusCode expected;
        std::vector<std::string> said;   // parts of the message
    } cases[] = {
        {"refused upload", R"({"method":"CopyIntoItems","kind":"error","code":"DestinationCheckedOut","text":"held"})",
         {}, "up", PUB_E_SITE_UPLOAD, {folderUrl + "up/a.bin", "DestinationCheckedOut", "held"}},
        {"folder of another program", "", {{"IF_EXISTS", "UPDATE"}}, "foreign", PUB_E_NO_PROPERTIES,
         {folderUrl + "foreign holds no package properties."}},
        {"missing parent folder", "", {}, "no/parent", PUB_E_SITE_9B3, {folderUrl + "no/parent", "0x8107026f"}},
        {"folder refused otherwise", R"({"method":"UpdateListItems","kind":"error","code":"0x80070005","text":"denied"})",
         {}, "denied", PUB_E_SITE_FOLDER, {folderUrl + "denied", "0x80070005", "denied"}},
    };
    // Makes a folder without the publisher, for the case that tries to update foreign; it has to
    // be there before the loop runs.
    peer.soap("Lists.asmx", "UpdateListItems",
              "<listName>Documents</listName><updates><Batch><Method ID='1' Cmd='New'><Field Name='FSObjType'>1"
              "</Field><Field Name='BaseName'>foreign</Field></Method></Batch></updates>");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.inject.empty()) peer.inject(c.inject);
        EXPECT_EQ(publish(package, options(c.folder, c.more), &out), c.expected) << out.message;
        std::string text = said();
        for (const std::string& part : c.said) EXPECT_NE(text.find(part), std::string::npos) << text;
    }
    // A request over the server's maximum request length: named, with the document's size.
    peer.limitRequests(4000);
    // Base64 turns 3 bytes into 4 characters, rounded up to whole groups: 5000 bytes make 1667
    // groups and 6668 characters, over the limit of 4000. The message gives both numbers because a
    // file can lie under a limit that its encoded request exceeds.
    EXPECT_EQ(publish(package, options("big"), &out), PUB_E_SITE_UPLOAD);
    std::string big = said();
    EXPECT_NE(big.find("big/a.bin could not be uploaded: MaxRequestLength the document of 5000 bytes (6668 as "
                       "base64) is over the server's maximum request length"),
              std::string::npos)
        << big;
}

// Cases with one option break a rule on its name or value. The last four are well formed option by
// option and fail as a set, for a missing list, folder or site address, or for two folders at
// once. A conflict is found in either order: LIST_NAME before COLLECTION_URL, and SITE_URL after
// it.
TEST_F(SitePublishTest, OptionsAreCheckedAsTheyAreSet) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> options;
        StatusCode expected;
    } cases[] = {
        {{{"SITE_URL", "ftp://host/x"}}, PUB_E_BAD_URL_SCHEME},
        {{{"SITE_URL", "not a url"}}, PUB_E_BAD_SITE_URL},
        {{{"LIST_NAME", ""}}, PUB_E_BAD_OPTION},
        {{{"LIST_NAME", "a%b"}}, PUB_E_BAD_FOLDER},
        {{{"COLLECTION_FOLDER", "a//"}}, PUB_E_BAD_OPTION_2},
        {{{"COLLECTION_FOLDER", "/"}}, PUB_E_BAD_OPTION_2},
        {{{"COLLECTION_FOLDER", "a%b"}}, PUB_E_BAD_FOLDER},
        {{{"COLLECTION_FOLDER", "a?b"}}, PUB_E_BAD_FOLDER},
        {{{"IF_EXISTS", "UPDATES"}}, PUB_E_BAD_OPTION_2},
        {{{"FILE_ISA", "12x"}}, PUB_E_BAD_OPTION_2},
        {{{"HTTP_USER", ""}}, PUB_E_BAD_OPTION},
        {{{"VIEWER_NAME", "nocolon"}}, PUB_E_VIEWER_TARGET},
        {{{"VIEWER_NAME", "DISK:x"}}, PUB_E_VIEWER_TARGET},
        {{{"LIST_NAME", "Docs"}, {"COLLECTION_URL", "http://h/sites/s/Docs/f"}}, PUB_E_OPTION_CONFLICT},
        {{{"COLLECTION_URL", "http://h/sites/s/Docs"}}, PUB_E_URL_NO_FOLDER},
        {{{"COLLECTION_URL", "http://h/sites/s/Docs/f"}, {"SITE_URL", "http://h"}}, PUB_E_OPTION_CONFLICT},
        {{{"NO_SUCH_OPTION", "1"}}, VX_E_NOT_SUPPORTED},
        {{{"SITE_URL", "http://h/s"}, {"COLLECTION_FOLDER", "f"}}, PUB_E_NO_LIST},
        {{{"SITE_URL", "http://h/s"}, {"LIST_NAME", "L"}}, PUB_E_NO_FOLDER},
        {{{"SITE_URL", "http://h/s"}, {"LIST_NAME", "L"}, {"COLLECTION_FOLDER", "a"}, {"PARENT_FOLDER", "b"}},
         PUB_E_BOTH_FOLDERS},
        {{{"LIST_NAME", "L"}, {"COLLECTION_FOLDER", "a"}}, PUB_E_NO_SITE_URL},
    };
    pub::PackageSpec package;
    package.entries.push_back(fileEntry(5, file("a.bin", "a")));
    for (const Case& c : cases) {
        // The last option names the case, as it is the one that completes the failure or ends the
        // incomplete set.
        SCOPED_TRACE(c.options.back().first + "=" + c.options.back().second);
        host().clearIssuedMessages();
        // Both sides pass through statusMasked, so the two codes have to agree only in the part
        // that it keeps.
        EXPECT_EQ(statusMasked(publish(package, c.options)), statusMasked(c.expected));
        // The message has to name COLLECTION_URL whichever of the two options was set last.
        if (c.expected == PUB_E_OPTION_CONFLICT) {
            std::string issued;
            for (const auto& m : host().issuedMessages()) issued += m + "\n";
            EXPECT_NE(issued.find("COLLECTION_URL"), std::string::npos) << issued;
        }
    }
}

TEST_F(SitePublishTest, ArchiveModeStoresTheArchiveAsOneDocument) {
    initializeSite();
    pub::PackageSpec package;
    package.description = "as one archive";
    package.entries.push_back(fileEntry(5, file("a.bin", "alpha")));
    package.entries.push_back(fileEntry(4, file("b.txt", "line\n")));
    std::vector<std::pair<std::string, std::string>> o = options("unused");
    // Index 2 is COLLECTION_FOLDER in the list that options returns. An empty PARENT_FOLDER stands
    // for the list itself, so pkg.qpk lands right under its root.
    o[2] = {"PARENT_FOLDER", ""};
    pub::PublishOutcome out;
    ASSERT_EQ(publish(package, o, &out, 1), 0u) << out.message;
    EXPECT_EQ(out.returnedLocation, peer.siteUrl() + "/Shared%20Documents/pkg.qpk");
    std::string archive = dir + "/back.qpk";
    std::ofstream(archive, std::ios::binary) << peer.file(peer.listRoot() + "/pkg.qpk");
    // unzip -t reads the entries and checks their checksums, so the document is proved to be a
    // whole zip file and not just present.
    EXPECT_EQ(peers::sh("unzip -tq " + archive + " >/dev/null"), 0);
    EXPECT_EQ(q("print([(i['fields']['ContentType'], i['fields']['QELversion'], i['fields']['QELtype']) "
                "for i in d['items'] if i['ref'].endswith('.qpk')])"),
              "[('QEL Archive', '20', 'package')]\n");
    // Two entries but one upload: they travel inside the archive.
    EXPECT_EQ(q("print(sum(1 for e in d['log'] if e['method'] == 'CopyIntoItems'))"), "1\n");
    // Stored again without IF_EXISTS it replaces the document; NOREPLACE and UPDATE refuse.
    EXPECT_EQ(publish(package, o, &out, 1), 0u) << out.message;
    // IF_EXISTS is the last option from here on, so the next step can change it through back().
    o.push_back({"IF_EXISTS", "NOREPLACE"});
    EXPECT_EQ(publish(package, o, &out, 1), PUB_E_EXISTS_NOREPLACE);
    o.back().second = "UPDATE";
    EXPECT_EQ(publish(package, o, &out, 1), PUB_E_ARCHIVE_UPDATE);
    // One replacement and two refusals leave one document, neither a second copy nor none.
    EXPECT_EQ(q("print(len([i for i in d['items'] if i['ref'].endswith('.qpk')]))"), "1\n");

    // With COLLECTION_FOLDER the archive goes into that folder, with a note saying so.
    peer.plainFolder("holder");
    host().clearIssuedMessages();
    // holder was made beforehand because archive mode refuses a folder that is not there. It is
    // used as it stands, a plain folder without a package in it.
    ASSERT_EQ(publish(package, options("holder"), &out, 1), 0u) << out.message;
    EXPECT_EQ(out.returnedLocation, peer.siteUrl() + "/Shared%20Documents/holder/pkg.qpk");
    std::string issued;
    for (const auto& m : host().issuedMessages()) issued += m + "\n";
    EXPECT_NE(issued.find("In archive mode the collection given (COLLECTION_URL or COLLECTION_FOLDER) holds the "
                          "archive."), std::string::npos) << issued;
    std::ofstream(archive, std::ios::binary) << peer.file(peer.listRoot() + "/holder/pkg.qpk");
    EXPECT_EQ(peers::sh("unzip -tq " + archive + " >/dev/null"), 0);
}

// UPDATE over a package with HTML sets: a set folder that exists keeps its position (its
// creation is refused, its pieces are stored again), a new loose set takes the next set id
// after the largest in the folder, new entries follow the largest position.
TEST_F(SitePublishTest, UpdateOverHtmlSetsKeepsTheirPositionsAndIds) {
    initializeSite();
    // url is the name that the piece gets on the list, here the same as its source file's name.
    auto piece = [&](const std::string& name, const std::string& content) {
        pub::HtmlPieceSpec p;
        p.path = file(name, content);
        p.url = name;
        return p;
    };
    // Both packages call the set set1, so the second publish meets the folder of the first with
    // other content.
    auto named = [&](const std::string& content) {
        pub::EntrySpec e;
        e.kind = 2;
        e.html().setName = "set1";
        e.html().bodies = {piece("b1.html", content)};
        return e;
    };
    // Without a set name there is no folder: the pieces lie beside the other entries, and the
    // number in QELsubType tells which set they belong to.
    auto loose = [&](const std::string& name) {
        pub::EntrySpec e;
        e.kind = 2;
        e.html().bodies = {piece(name, "<p>" + name + "</p>")};
        return e;
    };
    pub::PackageSpec first;
    // Fills positions 1 to 3: a.bin, the folder set1, and l1.html, which is loose set 1.
    first.entries = {fileEntry(5, file("a.bin", "a")), named("<p>old</p>"), loose("l1.html")};
    ASSERT_EQ(publish(first, options("u")), 0u);
    pub::PackageSpec second;
    // set1 exists and stays at 2 though it comes first here. l2.html gets position 4 after the
    // largest, 3, and set id 2 after the largest, 1; c.bin then takes 5.
    second.entries = {named("<p>new</p>"), loose("l2.html"), fileEntry(5, file("c.bin", "c"))};
    peer.reset();
    pub::PublishOutcome out;
    ASSERT_EQ(publish(second, options("u", {{"IF_EXISTS", "UPDATE"}}), &out), 0u) << out.message;
    EXPECT_EQ(peer.file(peer.listRoot() + "/u/set1/b1.html"), "<p>new</p>");
    std::string rows = q("for i in sorted(d['items'], key=lambda i: i['ref']):\n"
                         "    if '/u/' in i['ref']:\n"
                         "        f = i['fields']\n"
                         "        print(i['ref'].split('/u/', 1)[1], f.get('QELsubType'), f.get('QELposition'))");
    EXPECT_EQ(rows, "a.bin None 1\n"
                    "c.bin None 5\n"
                    "l1.html htmlType=body(1) 3\n"
                    "l2.html htmlType=body(2) 4\n"
                    "set1 None 2\n"
                    "set1/b1.html htmlType=body 1\n");
    // The set folder's copy in the update's staging keeps its position, and the refused
    // creation of it asked for the position the folder has.
    EXPECT_EQ(q("import re\nprint([re.findall(r'QELposition\">([0-9]+)<', e['params']['updates']) for e in d['log'] "
                "if e['method'] == 'UpdateListItems' and 'set1' in e['params']['updates']])"),
              "[['2'], ['2']]\n");
}

// A loose set spreads its pieces over the package folder, so each takes a position there and
// repeats the set's description. A named set takes one position for its folder, keeps the
// description on it, and numbers its own pieces from 1.
TEST_F(SitePublishTest, HtmlSetsAndReferences) {
    initializeSite();
    peer.reset();
    auto piece = [&](const std::string& name, const std::string& content) {
        pub::HtmlPieceSpec p;
        p.path = file(name, content);
        p.url = name;
        return p;
    };
    pub::PackageSpec package;
    pub::EntrySpec loose;
    loose.kind = 2;
    loose.description = "loose set";
    // The bodies are stored before the frame: b1.html and b2.html take 1 and 2, frame.html takes
    // 3, and the three share set id 1.
    loose.html().bodies = {piece("b1.html", "<p>1</p>"), piece("b2.html", "<p>2</p>")};
    loose.html().frame = piece("frame.html", "<frameset/>");
    package.entries.push_back(loose);
    pub::EntrySpec named;
    named.kind = 2;
    named.description = "named set";
    named.html().setName = "set1";
    named.html().bodies = {piece("n1.html", "<p>n</p>")};
    named.html().framesets = {piece("fs.html", "<frameset/>")};
    // Set on one piece, the MIME type shows up on that document alone; the other rows report None.
    named.html().framesets[0].mimeType = "text/x-frameset";
    package.entries.push_back(named);
    pub::EntrySpec url;
    // The reference is stored as a line of text: its 20 characters and the line feed make the
    // length 21.
    url.kind = 10;
    url.referenceKind = 9;
    url.reference = "http://example.org/x";
    package.entries.push_back(url);
    // Nothing but the kind is set. The entry is not refused but kept as unknown, with the length 1
    // that a line feed after empty text would have.
    pub::EntrySpec odd;
    odd.kind = 10;
    package.entries.push_back(odd);
    pub::PublishOutcome out;
    ASSERT_EQ(publish(package, options("h"), &out), 0u) << out.message;
    std::string rows = q("for i in d['items']:\n"
                         "    f = i['fields']\n"
                         "    print(i['ref'].split('/h', 1)[1], f.get('QELtype'), f.get('QELsubType'), f.get('QELposition'),"
                         " f.get('QELdescription'), f.get('QELmimeType'), f.get('QELmaximumLength'))");
    // entries=6 counts what lies directly in the folder: three loose pieces, set1 and two
    // references. The two pieces inside set1 are left out.
    EXPECT_EQ(rows, " package entries=6 0 None None None\n"
                    "/b1.html html htmlType=body(1) 1 loose set None 8092\n"
                    "/b2.html html htmlType=body(1) 2 loose set None 8092\n"
                    "/frame.html html htmlType=frame(1) 3 loose set None 8092\n"
                    "/set1 htmlset None 4 named set None None\n"
                    "/set1/n1.html html htmlType=body 1 None None 8092\n"
                    "/set1/fs.html html htmlType=frameset 2 None text/x-frameset 8092\n"
                    "/qel001.ref referen referenceType=URL 5 None None 21\n"
                    "/qel002.ref referen unknown 6 None None 1\n");
    EXPECT_EQ(peer.file(peer.listRoot() + "/h/qel001.ref"), "http://example.org/x\n");
    EXPECT_EQ(peer.file(peer.listRoot() + "/h/set1/fs.html"), "<frameset/>");
}

// Wire type and chunk lengths of a library member image.
std::string imageShape(const std::string& image) {
    // Reads a big-endian number. Each char goes through uint8_t first, as a signed char holding
    // 0x80 or more would otherwise spread ones over the upper bytes.
    auto be32 = [&](size_t at) {
        return (static_cast<uint32_t>(static_cast<uint8_t>(image[at])) << 24) |
               (static_cast<uint32_t>(static_cast<uint8_t>(image[at + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<uint8_t>(image[at + 2])) << 8) | static_cast<uint8_t>(image[at + 3]);
    };
    // The type and the length behind it take 8 bytes, and a shorter image would be read past its
    // end.
    if (image.size() < 8) return "short";
    std::string shape = std::to_string(be32(0));
    // The number at offset 4 is added to the fixed 8 and 102 bytes to find the first chunk.
    size_t at = 8 + be32(4) + 102;
    // Runs while a 4-byte length still fits. A chunk that claims more than is left pushes at
    // beyond the end, and one to three stray bytes leave it short of the end; both fail the
    // comparison below and add the bad end mark.
    while (at + 4 <= image.size()) {
        uint32_t k = be32(at);
        shape += " " + std::to_string(k);
        at += 4 + k;
    }
    return at == image.size() ? shape : shape + " (bad end)";
}

TEST_F(SitePublishTest, LibraryMembersTravelAsTheirImage) {
    initializeSite();
    namespace data = qelhost::data;
    ASSERT_EQ(data::assignLibrary("LIB", dir + "/lib"), 0u);
    // The record lengths sit around the chunk size of 1024: 1500 gives 1024 and 476, 5 stays
    // whole, and 2048 gives two full chunks without an empty one behind them.
    ASSERT_EQ(data::writeMember("LIB", "cube", "MDDB", {std::string(1500, 'm'), "short", std::string(2048, 'x')}), 0u);
    ASSERT_EQ(data::writeMember("LIB", "dm", "DMDB", {"d"}), 0u);
    // 64 letters z are no view definition, so publishing this member has to fail.
    ASSERT_EQ(data::writeMember("LIB", "badview", "VIEW", {std::string(64, 'z')}), 0u);
    auto member = [](int32_t kind, const char* name) {
        pub::EntrySpec e;
        e.kind = kind;
        e.libref = "LIB";
        e.member = name;
        return e;
    };
    pub::PackageSpec package;
    package.entries.push_back(member(6, "cube"));
    package.entries.push_back(member(7, "dm"));
    ASSERT_EQ(publish(package, options("m")), 0u);
    EXPECT_EQ(imageShape(peer.file(peer.listRoot() + "/m/cube.qam")), "7 1024 476 5 1024 1024");
    EXPECT_EQ(imageShape(peer.file(peer.listRoot() + "/m/dm.qdm")), "8 1");
    EXPECT_EQ(q("print([i['fields'].get('QELtype') for i in d['items'] if '/m/' in i['ref']])"), "['mddb', 'dmdb']\n");
    // Drops the uploads of the first package from the log, which would spoil the count of 0 below.
    peer.reset();
    pub::PackageSpec bad;
    bad.entries.push_back(member(9, "badview"));
    EXPECT_EQ(publish(bad, options("v")), PUB_E_VIEW_ENGINE);
    EXPECT_EQ(q("print(sum(1 for e in d['log'] if e['method'] == 'CopyIntoItems'))"), "0\n");
}

TEST_F(SitePublishTest, CsvDataSetsAndCatalogTransportFiles) {
    initializeSite();
    namespace data = qelhost::data;
    ASSERT_EQ(data::assignLibrary("LIB", dir + "/lib"), 0u);
    data::DataSetSpec ds;
    ds.variables = {data::VariableSpec("id"), data::VariableSpec("name", kVarCharacter, 8, "Name")};
    // One name holds the separator and one a quote, the characters that need care in a CSV field.
    ds.rows = {{1.0, std::string("a;b")}, {2.0, std::string("q\"x")}};
    ASSERT_EQ(data::createDataSet("LIB", "people", ds), 0u);
    ASSERT_EQ(data::writeCatalog("LIB", "formats", {{"one", "SOURCE", "first entry", std::string(300, 'c'), 0, 0}}), 0u);
    pub::EntrySpec csv;
    csv.kind = 3;
    csv.libref = "LIB";
    csv.member = "people";
    csv.asCsv = true;
    csv.csvSeparator = ';';
    csv.csvFlags = 0x2;
    pub::EntrySpec catalog;
    catalog.kind = 11;
    catalog.libref = "LIB";
    catalog.member = "formats";
    pub::PackageSpec package;
    package.entries = {csv, catalog};
    pub::PublishOutcome out;
    ASSERT_EQ(publish(package, options("ds"), &out), 0u) << out.message;

    // The expected text comes from the CSV writer itself, called with the same separator and
    // flags. The check is thus that the document carries the writer's output unchanged, not what
    // that output looks like.
    std::string expected;
    DataSetMemberName name{};
    name.length = 6;
    // The name field takes 32 bytes padded with blanks, and the real length of 6 stands beside it.
    std::memcpy(name.name, "people                          ", 32);
    // The writer takes plain function pointers, so the target string travels as the context
    // argument. The other two callbacks have nothing to add.
    auto row = [](const char* t, int32_t n, void* c) -> StatusCode {
        static_cast<std::string*>(c)->append(t, static_cast<size_t>(n));
        return 0;
    };
    auto none = [](void*) -> StatusCode { return 0; };
    ASSERT_EQ(pubWriteDataSetCsv(host().session(), "LIB     ", &name, nullptr, ';', 0x2, &expected, none, row, none,
                                 control()->requestAllocator),
              0u);
    EXPECT_EQ(peer.file(peer.listRoot() + "/ds/people.csv"), expected);
    EXPECT_EQ(q("print([(i['fields'].get('QELtype'), i['fields'].get('QELsubType'), i['fields'].get('QELmimeType')) "
                "for i in d['items'] if i['ref'].endswith('.csv')])"),
              "[('binfile', 'dataType=csv csvSeparator=\";\" csvNoLabels csvUTF8', "
              "'application/x-comma-separated-values')]\n");   // UTF-8 in a UTF-8 session, marked so
    std::string qtc = peer.file(peer.listRoot() + "/ds/formats.qtc");
    ASSERT_FALSE(qtc.empty());
    EXPECT_EQ(qtc.size() % 80, 0u);
    // Unpacked, the document holds the export's 80-byte records.
    const uint8_t* cursor = reinterpret_cast<const uint8_t*>(qtc.data());
    int32_t remaining = static_cast<int32_t>(qtc.size());
    std::string plain(qtc.size() * 64, '\0');
    // cursor and remaining are passed by address and move on as input is read, so a remaining of 0
    // means that the whole document was unpacked. The buffer has 64 times the packed size, since
    // long runs of one letter can shrink strongly.
    int32_t got = pubExpandPacked(&cursor, &remaining, reinterpret_cast<uint8_t*>(plain.data()),
                                  static_cast<int32_t>(plain.size()));
    EXPECT_EQ(remaining, 0);
    EXPECT_GE(got, 80);
    // 300 letters do not fit in one 80-byte record, so a run of 40 is looked for instead of the
    // whole text.
    EXPECT_NE(plain.find(std::string(300, 'c').substr(0, 40)), std::string::npos);

    // A refused upload of either document ends the package with its status and leaves nothing
    // behind, neither a document nor the folder.
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        std::string folder = "refused" + std::to_string(nth);
        peer.inject(R"({"method":"CopyIntoItems","nth":)" + std::to_string(nth) + R"(,"kind":"fault"})");
        EXPECT_EQ(publish(package, options(folder)), PUB_E_SITE_UPLOAD);
        EXPECT_EQ(q("print(sum(1 for i in d['items'] if '" + folder + "' in i['ref'] or 'qelstage' in i['ref']))"),
                  "0\n");
    }
}

// A data set's options go with it where its document can hold them: applied to the CSV text,
// kept in the package archive; a data set stored as a transport file in collection mode (the
// host's export of the whole data set) is refused before anything is sent, naming both.
TEST_F(SitePublishTest, DataSetOptionsAreCarriedOrRefusedBeforeAnythingIsSent) {
    initializeSite();
    namespace data = qelhost::data;
    ASSERT_EQ(data::assignLibrary("LIB", dir + "/lib"), 0u);
    data::DataSetSpec ds;
    ds.variables = {data::VariableSpec("id"), data::VariableSpec("name", kVarCharacter, 8, "Name")};
    ds.rows = {{1.0, std::string("one")}, {2.0, std::string("two")}};
    ASSERT_EQ(data::createDataSet("LIB", "people", ds), 0u);
    pub::EntrySpec entry;
    entry.kind = 3;
    entry.libref = "LIB";
    entry.member = "people";
    // KEEP drops the column name and WHERE drops the row with id 1, which leaves the heading id
    // and the single value 2 in the CSV text.
    entry.options = "KEEP=id WHERE=(id>1)";
    entry.asCsv = true;
    entry.csvFlags = 0x2;
    pub::PackageSpec package;
    package.entries = {entry};
    pub::PublishOutcome out;
    ASSERT_EQ(publish(package, options("opts"), &out), 0u) << out.message;
    EXPECT_EQ(peer.file(peer.listRoot() + "/opts/people.csv"), "id\r\n2\r\n");
    package.entries[0].asCsv = false;
    // Archive mode needs its folder to exist. The same entry with asCsv off is accepted there,
    // which ties the refusal that follows to collection mode and not to the options themselves.
    peer.plainFolder("plain");
    EXPECT_EQ(publish(package, options("plain"), &out, 1), 0u) << out.message;
    peer.reset();
    EXPECT_EQ(publish(package, options("opts"), &out), PUB_E_SITE_DATASET_OPTIONS);
    EXPECT_NE(out.message.find("The data set options of people (KEEP=id WHERE=(id>1)) cannot be carried to a "
                               "SharePoint list in collection mode"),
              std::string::npos)
        << out.message;
    // Not even the question for the list was sent, so the entries are checked before the first
    // request.
    EXPECT_EQ(q("print(len(d['log']))"), "0\n");
}

TEST_F(SitePublishTest, TheRenderedViewerGoesFirstOutsideTheNumbering) {
    initializeSite();
    pub::PackageSpec package;
    package.description = "viewer test";
    package.entries.push_back(fileEntry(5, file("a.bin", "a")));
    std::string templ = file("summary.txt", "Summary of the package\n");
    ASSERT_EQ(publish(package, options("v", {{"TEXT_VIEWER_NAME", "FILENAME:" + templ}})), 0u);
    // The viewer is stored ahead of a.bin but at position -1, so a.bin still gets 1. The count in
    // entries=2 does include the viewer.
    EXPECT_EQ(q("print([(i['ref'].rsplit('/',1)[1], i['fields'].get('QELtype'), i['fields'].get('QELsubType'), "
                "i['fields'].get('QELposition'), i['fields'].get('QELversion'), i['fields'].get('QELmimeType')) "
                "for i in d['items'] if '/v' in i['ref']])"),
              "[('v', 'package', 'entries=2', '0', '10', None), ('summary.txt', 'viewer', 'viewerType=TEXT', '-1', '15', "
              "'text/plain'), ('a.bin', 'binfile', None, '1', '3', None)]\n");
    EXPECT_EQ(peer.file(peer.listRoot() + "/v/summary.txt"), "Summary of the package\r\n");
}

// Records of the viewer output: HTML cut at the record length, text after a blank.
TEST(SiteViewerOutput, RecordsFollowTheRecordLengthAndBlanks) {
    // write is a plain function pointer, which a lambda with captures cannot fill. The lengths are
    // therefore kept in a struct derived from HostFile, and write casts self back to it.
    struct Recorder : HostFile {
        std::vector<size_t> pieces;
    } file;
    file.read = nullptr;
    file.write = [](HostFile* self, const void*, int32_t length) -> StatusCode {
        static_cast<Recorder*>(self)->pieces.push_back(static_cast<size_t>(length));
        return 0;
    };
    // Gives the lengths of the records written, in order. The list is cleared first because the
    // runs share one file object.
    auto run = [&](int32_t kind, int32_t recordLength, const std::string& text) {
        file.pieces.clear();
        ViewerOutput out{};
        out.file = &file;
        out.kind = kind;
        out.recordLength = recordLength;
        EXPECT_EQ(siteputViewerOutputWrite(text.data(), static_cast<int32_t>(text.size()), &out), 0u);
        std::string shape;
        for (size_t n : file.pieces) shape += std::to_string(n) + " ";
        return shape;
    };
    // 74 letters and a blank make 75, and 25 letters follow. A cut at 80 would fall inside the
    // second word, so it moves back to just after the blank. Without a blank the cut stays at 80,
    // and a blank in place 80 ends a full record.
    std::string blankAt75 = std::string(74, 'x') + " " + std::string(25, 'y');
    EXPECT_EQ(run(2, 80, blankAt75), "75 25 ");
    EXPECT_EQ(run(2, 80, std::string(100, 'z')), "80 20 ");
    EXPECT_EQ(run(2, 80, std::string(79, 'w') + " " + std::string(20, 'v')), "80 20 ");
    // 600 is twice 256 and 88 more. Empty text gives no record at all, not one of length 0.
    EXPECT_EQ(run(1, 256, std::string(600, 'h')), "256 256 88 ");
    EXPECT_EQ(run(1, 256, ""), "");
}

// A package without entries is written as one (its folder with a mark that counts none),
// replacing what the folder held, and reads back empty; in archive mode its folder must be
// there like any other's. With INITIALIZE_SITE alone it stands for the set-up (tested above).
TEST_F(SitePublishTest, APackageWithoutEntriesIsWrittenAndReadsBackEmpty) {
    initializeSite();
    pub::PackageSpec full;
    full.entries.push_back(fileEntry(5, file("a.bin", "a")));
    // Leaves a document in was-full, so the first round of the loop replaces a folder and the
    // second makes a new one.
    ASSERT_EQ(publish(full, options("was-full")), 0u);
    pub::PackageSpec empty;
    empty.description = "nothing in it";
    pub::PublishOutcome out;
    for (const char* folder : {"was-full", "new-empty"}) {
        SCOPED_TRACE(folder);
        ASSERT_EQ(publish(empty, options(folder), &out), 0u) << out.message;
        EXPECT_EQ(q("print([(i['fields'].get('QELsubType'), i['fields'].get('QELdescription')) for i in d['items'] "
                    "if i['ref'].endswith('/" + std::string(folder) + "')])"),
                  "[('entries=0', 'nothing in it')]\n");
        // a.bin has to be gone from was-full: without IF_EXISTS the old folder is replaced even by
        // a package that brings no documents.
        EXPECT_EQ(q("print(sum(1 for i in d['items'] if '/" + std::string(folder) + "/' in i['ref']))"), "0\n");
        const std::string into = dir + "/got-" + folder;
        const std::string log = dir + "/retrieve.log";
        EXPECT_EQ(peers::sh(std::string(QEL_BINARY_DIR) + "/host/qelhost retrieve --from FROM_SHAREPOINT --location " +
                            peer.siteUrl() + " --option LIST_NAME=Documents --option COLLECTION_FOLDER=" + folder +
                            " --option 'HTTP_USER=QELDOM\\alice' --option HTTP_PASSWORD=pw-of-alice --into " + into +
                            " >" + log + " 2>&1"),
                  0)
            << peers::SharePointPeer::run("cat " + log);
        // The printed description shows that the package's properties were read, not just that no
        // files were found.
        EXPECT_NE(peers::SharePointPeer::run("cat " + log).find("nothing in it"), std::string::npos);
        // is_empty throws for a path that does not exist, so the retrieval has to make the
        // directory even with nothing to put in it.
        EXPECT_TRUE(fs::is_empty(into));
    }
    // Archive mode names a folder that is not there, as for any package.
    EXPECT_EQ(publish(empty, options("not-there"), &out, 1), PUB_E_ARCHIVE_NO_FOLDER) << out.message;
    EXPECT_NE(out.message.find("not-there does not exist in the list"), std::string::npos) << out.message;
}

// The command line: qelhost publish --to SHAREPOINT, site set-up included, in a process of its own.
TEST_F(SitePublishTest, QelhostPublishToSharePoint) {
    std::string text = file("cli.txt", "one\ntwo\n");
    // The length is given because the content starts with a zero byte, which would end a plain C
    // string at once.
    std::string bin = file("cli.bin", std::string("\0\1\2\3", 4));
    // Both runs below start from this command, the one that succeeds and the one that is refused,
    // and differ just in the folder given for the HTML set.
    std::string cmd = std::string(QEL_BINARY_DIR) + "/host/qelhost publish --to SHAREPOINT --option SITE_URL=" +
                      peer.siteUrl() + " --option LIST_NAME=Documents --option COLLECTION_FOLDER=cli" +
                      " --option 'HTTP_USER=QELDOM\\alice' --option HTTP_PASSWORD=pw-of-alice --option INITIALIZE_SITE=" +
                      " --description 'from the command line' --text-file " + text + " --file " + bin;
    std::string page = file("page.html", "<p>set</p>");
    ASSERT_EQ(peers::sh(cmd + " --html " + page + " --folder pages >" + dir + "/cli.log 2>&1"), 0)
        << peers::SharePointPeer::run("cat " + dir + "/cli.log");
    EXPECT_EQ(peer.file(peer.listRoot() + "/cli/cli.txt"), "one\r\ntwo\r\n");
    // --folder on --html: the set in a folder of its own; a path there is refused before anything is sent.
    EXPECT_EQ(peer.file(peer.listRoot() + "/cli/pages/page.html"), "<p>set</p>");
    EXPECT_EQ(q("print([i['fields'].get('QELtype') for i in d['items'] if i['ref'].endswith('/cli/pages')])"),
              "['htmlset']\n");
    // Empties the log, so that the check for no requests covers the refused run alone.
    peer.reset();
    EXPECT_NE(peers::sh(cmd + " --html " + page + " --folder ../up >" + dir + "/bad.log 2>&1"), 0);
    EXPECT_NE(peers::SharePointPeer::run("cat " + dir + "/bad.log").find("must be one folder name"), std::string::npos);
    // A lone line feed is the empty log: the name ../up was refused before a single request, those
    // of the set-up included.
    EXPECT_EQ(methods(), "\n");
    EXPECT_EQ(peer.file(peer.listRoot() + "/cli/cli.bin"), std::string("\0\1\2\3", 4));
    EXPECT_EQ(q("print([i['fields'].get('QELdescription') for i in d['items'] if i['ref'].endswith('/cli')])"),
              "['from the command line']\n");
}

}  // namespace
