// Whole publishes to real WebDAV servers (Apache mod_dav and lighttpd mod_webdav), read back by
// Python's HTTP and XML libraries; every body is compared with the member zipput writes for the
// same package.
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include "host/core/host.h"
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"
#include "host/publish/parsed_location.h"
#include "tests/support/shell_run.h"
#include "tests/peers/cutting_proxy.h"
#include "tests/peers/dav_servers.h"
#include "tests/peers/relay_proxy.h"
#include "tests/peers/silent_peer.h"
#include "tests/peers/watchdog.h"
#include "tests/zipput/publish_test_support.h"
#include "viewer/viewer_engine.h"
#include "davput/dav_publish.h"
#include "davput/dav_staging.h"
#include "common/status.h"
#include "common/contract/publish_records.h"

namespace fs = std::filesystem;
namespace data = qelhost::data;
using qelhost::publish::EntrySpec;
using qelhost::publish::HtmlPieceSpec;
using qelhost::publish::PackageSpec;
using qelhost::publish::PublishOutcome;
using qelhost::publish::PublishSpec;
using namespace zptest;

namespace {

using shelltest::quoteShell;

using peers::g_apache;
using peers::g_lighttpd;

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class DavPublishTest : public PublishTest, public ::testing::WithParamInterface<const char*> {
protected:
    bool apache() const { return std::string(GetParam()) == "apache"; }
    // The refused folder: read-only on Apache (MKCOL answers 403), without WebDAV on lighttpd (405).
    StatusCode mkcolRefused() const { return apache() ? PUB_E_DAV_MKCOL_REFUSED : PUB_E_HTTP_REQUEST; }
    void SetUp() override {
        PublishTest::SetUp();
        if (apache() ? !g_apache : !g_lighttpd) GTEST_FAIL() << GetParam() << " did not start";
    }
    std::string url(const std::string& path) const { return apache() ? g_apache->url(path) : g_lighttpd->url(path); }
    PublishSpec davSpec(std::vector<std::pair<std::string, std::string>> options) const {
        PublishSpec spec;
        spec.to = "WEBDAV";
        spec.options = std::move(options);
        return spec;
    }
    // The collection tree as JSON (checker output); with pairs, bodies compared with the archive.
    std::string readBack(const std::string& collectionUrl, const fs::path& archive = {}, const std::string& pairs = {}) {
        std::string cmd = "/usr/bin/python3 " QEL_SOURCE_DIR "/tests/davput/check_collection.py " + quoteShell(collectionUrl);
        if (!archive.empty()) cmd += " " + quoteShell(archive.string()) + " " + quoteShell(pairs);
        return run(cmd + " 2>&1");
    }
    int httpStatus(const std::string& method, const std::string& u) {
        return std::atoi(run("curl -s -o /dev/null -w '%{http_code}' -X " + method + " " + quoteShell(u)).c_str());
    }
};

bool has(const std::string& json, const std::string& piece) { return json.find(piece) != std::string::npos; }

// Every file under a server's folder with its bytes (properties included where the server keeps
// them in files): what "the server is exactly as before" compares. Apache's lock-state file of
// a folder is its own bookkeeping, touched by any write attempt, and is left out.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& f : fs::recursive_directory_iterator(root)) {
        if (f.path().filename() == ".state_for_dir") continue;
        std::string key = fs::relative(f.path(), root).string();
        if (f.is_directory()) {
            files[key + "/"] = "";
            continue;
        }
        std::ifstream in(f.path(), std::ios::binary);
        files[key] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

TEST_P(DavPublishTest, EveryEntryKindArrivesWithItsPropertiesAndTheArchiveBodies) {
    fs::path src = dir_ / "src";
    writeFile(src / "notes.txt", "first line\nsecond \"line\"\n\nlast line without end");
    std::string binary;
    for (int i = 0; i < 200000; ++i) binary.push_back(static_cast<char>((i * 7919) & 0xff));
    writeFile(src / "blob.bin", binary);
    writeFile(src / "odd name %#?\xc3\xa9.txt", "odd\n");
    writeFile(src / "body1.html", "<p>one</p>");
    writeFile(src / "frame.html", "<frameset/>");
    writeFile(src / "viewer.html", "<html>viewer</html>\n");
    writeFile(src / "inner.txt", "inner\n");
    ASSERT_EQ(data::assignLibrary("LIB", (dir_ / "lib").string()), 0u);
    data::DataSetSpec ds;
    data::VariableSpec id;
    id.name = "id";
    id.type = kVarNumeric;
    id.length = 8;
    data::VariableSpec name;
    name.name = "name";
    name.type = kVarCharacter;
    name.length = 10;
    name.label = "Name";
    ds.variables = {id, name};
    for (int i = 0; i < 3000; ++i) ds.rows.push_back({double(i), std::string("row") + std::to_string(i)});
    ASSERT_EQ(data::createDataSet("LIB", "Sales", ds), 0u);
    ASSERT_EQ(data::writeMember("LIB", "cube", "MDDB", {std::string(1500, 'm'), "short"}), 0u);
    ASSERT_EQ(data::writeCatalog("LIB", "formats", {{"one", "SOURCE", "first entry", "data step", 0, 0}}), 0u);

    PackageSpec inner;
    inner.description = "inner";
    inner.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "inner.txt"));
    PackageSpec pkg;
    pkg.description = "every \"kind\"";
    pkg.abstract = "An abstract";
    pkg.nameValue = "owner=qa tags=(a,'b c')";
    EntrySpec text = fileEntry(ENTRY_TEXT_FILE, src / "notes.txt");
    text.description = "the notes";
    text.mimeType = "text/plain";
    pkg.entries.push_back(text);
    pkg.entries.push_back(fileEntry(ENTRY_BINARY_FILE, src / "blob.bin"));
    pkg.entries.push_back(fileEntry(ENTRY_BINARY_FILE, src / "odd name %#?\xc3\xa9.txt"));
    pkg.entries.push_back(memberEntry(ENTRY_DATASET, "LIB", "Sales"));
    EntrySpec csv = memberEntry(ENTRY_DATASET, "LIB", "Sales");
    csv.asCsv = true;
    csv.csvSeparator = ';';
    csv.csvFlags = 0x2;
    pkg.entries.push_back(csv);
    pkg.entries.push_back(memberEntry(ENTRY_MDDB, "LIB", "cube"));
    pkg.entries.push_back(memberEntry(ENTRY_CATALOG, "LIB", "formats"));
    EntrySpec ref;
    ref.kind = ENTRY_REFERENCE;
    ref.referenceKind = REFERENCE_URL;
    ref.reference = "http://example.org/a b";
    pkg.entries.push_back(ref);
    EntrySpec viewer = fileEntry(ENTRY_VIEWER, src / "viewer.html");
    viewer.viewerKind = VIEWER_HTML;
    pkg.entries.push_back(viewer);
    EntrySpec html;
    html.kind = ENTRY_HTML;
    html.html().bodies = {HtmlPieceSpec{(src / "body1.html").string()}};
    html.html().frame = HtmlPieceSpec{(src / "frame.html").string()};
    pkg.entries.push_back(html);
    EntrySpec nested;
    nested.kind = ENTRY_PACKAGE;
    nested.nestedName = "In ner";
    nested.nested = std::make_shared<PackageSpec>(inner);
    pkg.entries.push_back(nested);

    PublishOutcome outcome;
    ASSERT_EQ(publish(pkg, davSpec({{"COLLECTION_URL", url("/dav/every")}}), &outcome), 0u)
        << outcome.failedStep << " " << outcome.message;
    ASSERT_EQ(publish(pkg, archiveSpec("every"), &outcome), 0u) << outcome.message;

    std::string pairs =
        "[[\"/dav/every/notes.txt\", \"notes.txt\"], [\"/dav/every/blob.bin\", \"blob.bin\"], "
        "[\"/dav/every/odd name %#?\xc3\xa9.txt\", \"odd name %#?\xc3\xa9.txt\"], [\"/dav/every/sales.qad\", \"sales.qad\"], "
        "[\"/dav/every/Sales.csv\", \"Sales.csv\"], [\"/dav/every/cube.qam\", \"cube.qam\"], "
        "[\"/dav/every/formats.qac\", \"formats.qac\"], [\"/dav/every/qel001.ref\", \"qel001.ref\"], "
        "[\"/dav/every/body1.html\", \"body1.html\"], [\"/dav/every/frame.html\", \"frame.html\"]]";
    std::string json = readBack(url("/dav/every/"), out_ / "every.qpk", pairs);
    ASSERT_FALSE(has(json, "MISMATCH")) << json;
    ASSERT_TRUE(has(json, "\"/dav/every\": {\"collection\": true, \"props\": {")) << json;
    for (const char* piece :
         {"\"type\": \"package\"", "\"description\": \"'every \\\"kind\\\"'\"", "\"owner\": \"qa\"",
          "\"tags\": \"(a,'b c')\"", "\"abstract\": \"\\\"An abstract\\\"\"", "\"type\": \"txtfile\"",
          "\"mimeType\": \"\\\"text/plain\\\"\"", "\"type\": \"dataset\"", "\"observations\": \"3000\"",
          "\"csvSeparator\": \"\\\";\\\"\"", "\"csvNoLabels\": \"1\"", "\"type\": \"mddb\"", "\"type\": \"catalog\"",
          "\"referenceType\": \"URL\"", "\"viewer\": \"html\"", "\"htmllooseset\": \"1\"", "\"frame\": \"1\"",
          "\"/dav/every/In ner\": {\"collection\": true", "\"/dav/every/In ner/inner.txt\"",
          "\"body\": \"first line\\nsecond \\\"line\\\"\\n\\nlast line without end\\n\""})
        EXPECT_TRUE(has(json, piece)) << piece << "\n" << json;
    // The two pieces of the loose HTML set share one position; the nested package takes the next.
    size_t first = json.find("\"position\": \"10\""), second = json.find("\"position\": \"10\"", first + 1);
    EXPECT_NE(second, std::string::npos) << json;
    EXPECT_TRUE(has(json, "\"/dav/every/In ner\": {\"collection\": true, \"props\": {\"complete\": \"1 ")) << json;
    EXPECT_TRUE(has(json, "\"/dav/every\": {\"collection\": true, \"props\": {\"abstract\": \"\\\"An abstract\\\"\", "
                          "\"complete\": \"12 ")) << json;
    EXPECT_TRUE(has(json, "\"position\": \"11\", \"type\": \"package\"")) << json;
}

qelhost::publish::DestinationSpec locationOf(const std::string& url);

// A named HTML set is a sub-collection marked as a set, its pieces inside at position 0 without
// the set's texts; a loose set beside it lands in the package collection under one number.
TEST_P(DavPublishTest, ANamedHtmlSetIsASubCollectionAndALooseSetSharesOnePosition) {
    fs::path src = dir_ / "src";
    for (const char* f : {"b1.html", "b2.html", "frame.html", "toc.html", "loose1.html", "loose2.html", "a.txt", "z.txt"})
        writeFile(src / f, std::string("<p>") + f + "</p>\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    EntrySpec named;
    named.kind = ENTRY_HTML;
    named.html().setName = "the report";
    named.description = "the set";
    named.nameValue = "owner=qa";
    named.html().bodies = {HtmlPieceSpec{(src / "b1.html").string()}, HtmlPieceSpec{(src / "b2.html").string()}};
    named.html().frame = HtmlPieceSpec{(src / "frame.html").string()};
    named.html().contents = HtmlPieceSpec{(src / "toc.html").string()};
    pkg.entries.push_back(named);
    EntrySpec loose;
    loose.kind = ENTRY_HTML;
    loose.html().bodies = {HtmlPieceSpec{(src / "loose1.html").string()}, HtmlPieceSpec{(src / "loose2.html").string()}};
    pkg.entries.push_back(loose);
    EntrySpec generated;
    generated.kind = ENTRY_HTML;
    generated.html().setFolder = true;
    generated.html().bodies = {HtmlPieceSpec{(src / "z.txt").string()}};
    pkg.entries.push_back(generated);
    PublishOutcome outcome;
    ASSERT_EQ(publish(pkg, davSpec({{"COLLECTION_URL", url("/dav/sets")}}), &outcome), 0u)
        << outcome.failedStep << " " << outcome.message;

    std::string json = readBack(url("/dav/sets/"));
    const std::string set = "\"/dav/sets/the report\": {\"collection\": true, \"props\": {";
    ASSERT_TRUE(has(json, set)) << json;
    std::string setProps = json.substr(json.find(set), json.find('}', json.find(set)) - json.find(set));
    for (const char* piece : {"\"description\": \"\\\"the set\\\"\"", "\"htmlset\"", "\"owner\": \"qa\"", "\"position\": \"2\""})
        EXPECT_TRUE(has(setProps, piece)) << piece << "\n" << setProps;
    // Every piece of the named set: its body, position 0, its role, no text of the set.
    for (const auto& [name, role] : std::vector<std::pair<std::string, std::string>>{
             {"b1.html", "body"}, {"b2.html", "body"}, {"frame.html", "frame"}, {"toc.html", "contents"}}) {
        const std::string key = "\"/dav/sets/the report/" + name + "\": {\"body\": \"<p>" + name + "</p>\\n\"";
        ASSERT_TRUE(has(json, key)) << key << "\n" << json;
        size_t at = json.find(key);
        std::string props = json.substr(at, json.find('}', json.find("\"props\"", at)) - at);
        for (const std::string& piece : {"\"" + role + "\": ", std::string("\"position\": \"0\""),
                                         std::string("\"type\": \"html\""), std::string("\"mimeType\": \"\\\"text/html\\\"\"")})
            EXPECT_TRUE(has(props, piece)) << piece << "\n" << props;
        for (const char* absent : {"description", "owner", "htmllooseset"}) EXPECT_FALSE(has(props, absent)) << absent << "\n" << props;
    }
    // The loose set: both pieces in the package collection, one position, one loose-set number.
    for (const char* name : {"loose1.html", "loose2.html"}) {
        const std::string key = std::string("\"/dav/sets/") + name + "\": {";
        ASSERT_TRUE(has(json, key)) << key << "\n" << json;
        size_t at = json.find(key);
        std::string props = json.substr(at, json.find('}', json.find("\"props\"", at)) - at);
        for (const char* piece : {"\"body\": ", "\"htmllooseset\": \"1\"", "\"position\": \"3\"", "\"type\": \"html\""})
            EXPECT_TRUE(has(props, piece)) << piece << "\n" << props;
    }
    // The set without a name got a generated sub-collection of its own, after the others.
    size_t folders = 0;
    for (size_t at = json.find("\"htmlset\""); at != std::string::npos; at = json.find("\"htmlset\"", at + 1)) ++folders;
    EXPECT_EQ(folders, 2u) << json;
    EXPECT_TRUE(has(json, "\"position\": \"4\"")) << json;
    EXPECT_TRUE(has(json, "\"/dav/sets/a.txt\": {\"body\": \"<p>a.txt</p>\\n\", \"collection\": false, \"props\": {\"maximumLength\""))
        << json;

    // A set named by a dot segment would be the collection itself or its parent: refused, and an
    // update leaves what is stored as it was.
    for (const char* dots : {".", ".."}) {
        PackageSpec bad;
        EntrySpec set = named;
        set.html().setName = dots;
        bad.entries.push_back(set);
        EXPECT_EQ(publish(bad, davSpec({{"COLLECTION_URL", url("/dav/sets")}, {"IF_EXISTS", "UPDATE"}}), &outcome),
                  PUB_E_UNSAFE_SEGMENT) << dots;
        EXPECT_EQ(httpStatus("GET", url("/dav/sets/a.txt")), 200) << dots;
    }

    // A generated set name is kept by the entry: every destination of a chain uses the same.
    PackageSpec gen;
    gen.entries.push_back(generated);
    PublishSpec chain = davSpec({});
    chain.chained = true;
    chain.destinations = {locationOf(url("/dav/gen1")), locationOf(url("/dav/gen2"))};
    ASSERT_EQ(publish(gen, chain, &outcome), 0u) << outcome.message;
    auto setFolder = [&](const std::string& base) {
        std::string tree = readBack(url(base + "/"));
        for (size_t at = tree.find("\"" + base + "/"); at != std::string::npos; at = tree.find("\"" + base + "/", at + 1)) {
            size_t end = tree.find('"', at + 1);
            const std::string_view tail = "\": {\"collection\": true, ";
            if (tree.compare(end, tail.size(), tail) == 0) return tree.substr(at + base.size() + 2, end - at - base.size() - 2);
        }
        return std::string();
    };
    std::string first = setFolder("/dav/gen1");
    EXPECT_NE(first, "");
    EXPECT_EQ(setFolder("/dav/gen2"), first);
}

TEST_P(DavPublishTest, AFailingEntryRemovesTheCollectionAndSaysWhy) {
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    writeFile(src / "b.txt", "b\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "b.txt"));
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "missing.txt"));
    PublishOutcome outcome;
    EXPECT_EQ(publish(pkg, davSpec({{"COLLECTION_URL", url("/dav/failing")}}), &outcome), VX_E_NOT_FOUND);
    EXPECT_EQ(httpStatus("GET", url("/dav/failing/")), 404);
    EXPECT_NE(outcome.message, "");
}

TEST_P(DavPublishTest, ReplacingKeepsNoOldResourceAndNoreplaceTouchesNothing) {
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    writeFile(src / "b.txt", "b\n");
    PackageSpec first;
    first.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    ASSERT_EQ(publish(first, davSpec({{"COLLECTION_URL", url("/dav/again")}})), 0u);
    PackageSpec second;
    second.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "b.txt"));
    ASSERT_EQ(publish(second, davSpec({{"COLLECTION_URL", url("/dav/again")}})), 0u);
    EXPECT_EQ(httpStatus("GET", url("/dav/again/a.txt")), 404);
    EXPECT_EQ(httpStatus("GET", url("/dav/again/b.txt")), 200);

    StatusCode st = publish(first, davSpec({{"COLLECTION_URL", url("/dav/again")}, {"IF_EXISTS", "NOREPLACE"}}));
    EXPECT_EQ(st, 0x04149961u) << std::hex << st;   // PUB_E_EXISTS_NOREPLACE as a warning
    EXPECT_EQ(httpStatus("GET", url("/dav/again/a.txt")), 404);
}

TEST_P(DavPublishTest, UpdateKeepsPositionsAndNumbersNewEntriesAfterTheLargest) {
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    writeFile(src / "b.txt", "b\n");
    PackageSpec first;
    EntrySpec a = fileEntry(ENTRY_TEXT_FILE, src / "a.txt");
    a.mimeType = "text/plain";
    first.entries.push_back(a);
    ASSERT_EQ(publish(first, davSpec({{"COLLECTION_URL", url("/dav/upd")}})), 0u);
    PackageSpec second;
    second.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "b.txt"));
    second.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    PublishOutcome outcome;
    ASSERT_EQ(publish(second, davSpec({{"COLLECTION_URL", url("/dav/upd")}, {"IF_EXISTS", "UPDATE"}}), &outcome), 0u)
        << outcome.message;
    std::string json = readBack(url("/dav/upd/"));
    EXPECT_TRUE(has(json, "\"/dav/upd/a.txt\": {\"body\": \"a\\n\", \"collection\": false, \"props\": {\"maximumLength\""))
        << json;
    EXPECT_TRUE(has(json, "\"position\": \"1\", \"type\": \"txtfile\"")) << json;
    EXPECT_TRUE(has(json, "\"position\": \"2\", \"type\": \"txtfile\"")) << json;
    EXPECT_FALSE(has(json, "mimeType")) << json;   // the replaced resource kept nothing old
}

TEST_P(DavPublishTest, BadOptionsAndLocationsAreRefused) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> options;
        StatusCode status;
    } cases[] = {
        {{{"COLLECTION_URL", url("/")}}, 0x80149937u},
        {{{"COLLECTION_URL", "ftp://127.0.0.1/x"}}, 0x8000080bu},
        {{{"IF_EXISTS", "SOMETIMES"}}, 0x8014998eu},
        {{{"HTTP_USER", ""}}, 0x80149839u},
        {{{"VIEWER_NAME", "PATH:/x"}}, 0x80149869u},
        {{{"NO_SUCH_OPTION", "1"}}, 0x8000080bu},
        {{{"HTTP_USER", "u"}}, 0x80149894u},
        {{{"COLLECTION_URL", url("/dav/x")}, {"PARENT_URL", url("/dav/")}}, 0x8014989au},
    };
    PackageSpec pkg;
    for (const Case& c : cases) {
        PublishOutcome outcome;
        EXPECT_EQ(publish(pkg, davSpec(c.options), &outcome) & 0x803fffffu, c.status & 0x803fffffu)
            << c.options.front().first << "=" << c.options.front().second;
    }
}

qelhost::publish::LocationItemSpec textItem(uint32_t code, const std::string& text) {
    qelhost::publish::LocationItemSpec item;
    item.code = code;
    item.values.push_back({text, 0, {}});
    return item;
}

qelhost::publish::DestinationSpec locationOf(const std::string& url) {
    qelhost::publish::DestinationSpec d;
    d.location = url;
    d.parsed = qelhost::publish::webDavLocationItems(url);
    return d;
}

TEST_P(DavPublishTest, AFailedDestinationOfAChainIsReportedAndTheOthersStillGetThePackage) {
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    PublishSpec spec = davSpec({});
    // lighttpd has no read-only folder here: a URL without a collection path fails there.
    std::string bad = apache() ? url("/readonly/chain2") : url("/nodav/chain2");
    spec.chained = true;   // one publish call: davput goes through the chain itself
    spec.destinations = {locationOf(url("/dav/chain1")), locationOf(bad), locationOf(url("/dav/chain3"))};
    PublishOutcome outcome;
    EXPECT_EQ(publish(pkg, spec, &outcome), 0u) << outcome.message;
    EXPECT_EQ(httpStatus("GET", url("/dav/chain1/a.txt")), 200);
    EXPECT_EQ(httpStatus("GET", url("/dav/chain3/a.txt")), 200);

    // Every destination failing: the last failure is the result.
    spec.destinations = {locationOf(bad)};
    EXPECT_EQ(publish(pkg, spec, &outcome), mkcolRefused()) << outcome.message;
}

TEST_P(DavPublishTest, AnArchiveModePackageIsOneBinaryPackageResource) {
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    PackageSpec pkg;
    pkg.description = "as one archive";
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    PublishSpec spec = davSpec({{"PARENT_URL", url("/dav/")}});
    spec.mode = 1;
    spec.archiveName = "whole pkg";
    PublishOutcome outcome;
    ASSERT_EQ(publish(pkg, spec, &outcome), 0u) << outcome.failedStep << " " << outcome.message;
    fs::path copy = dir_ / "copy.qpk";
    ASSERT_EQ(run("curl -s -o " + quoteShell(copy.string()) + " -w '%{http_code}' " + quoteShell(url("/dav/whole%20pkg.qpk"))), "200");
    EXPECT_EQ(run("unzip -Z1 " + quoteShell(copy.string()) + " | tr '\\n' ' '"), "a.txt PackageMetaData ");
    std::string json = readBack(url("/dav/"));
    EXPECT_TRUE(has(json, "\"/dav/whole pkg.qpk\"")) << json;
    EXPECT_TRUE(has(json, "\"type\": \"binarypackage\"")) << json;

    // Asked for, the location comes back: the resource's URL.
    PublishSpec again = spec;
    again.archiveName = "returned";
    again.returnLocation = true;
    ASSERT_EQ(publish(pkg, again, &outcome), 0u) << outcome.message;
    EXPECT_EQ(outcome.returnedLocation, url("/dav/returned.qpk"));

    spec.options.push_back({"IF_EXISTS", "UPDATE"});
    spec.archiveName = "none-of-that-name";
    EXPECT_EQ(publish(pkg, spec, &outcome) & 0x803fffffu, 0x80149964u);
    EXPECT_TRUE(has(outcome.message, "A package archive cannot be published with IF_EXISTS=UPDATE or UPDATEANY"))
        << outcome.message;
}

TEST_P(DavPublishTest, ThePackageViewerIsRenderedOnceAndStoredWithoutProperties) {
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    writeFile(src / "template.html", "<html><body>the package</body></html>\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    PublishOutcome outcome;
    // (Not index.html: Apache's directory index would answer for the collection.)
    ASSERT_EQ(publish(pkg, davSpec({{"COLLECTION_URL", url("/dav/viewed")}, {"TARGET_VIEWER_NAME", "view.html"},
                                    {"VIEWER_NAME", "FILENAME: " + (src / "template.html").string()}}), &outcome), 0u)
        << outcome.message;
    std::string json = readBack(url("/dav/viewed/"));
    EXPECT_TRUE(has(json, "\"/dav/viewed/view.html\": {\"body\": \"<html><body>the package</body></html>\\n\", "
                          "\"collection\": false, \"props\": {}}")) << json;
    EXPECT_TRUE(has(json, "\"position\": \"1\", \"type\": \"txtfile\"")) << json;
}

TEST_P(DavPublishTest, RefusedLocationsFailWithNothingLeftAndNeverLoop) {
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    PublishOutcome outcome;
    // No parent collection: 409.
    EXPECT_EQ(publish(pkg, davSpec({{"COLLECTION_URL", url("/dav/absent/pkg")}}), &outcome) & 0x803fffffu,
              0x807fc603u & 0x803fffffu) << outcome.message;
    EXPECT_EQ(httpStatus("GET", url("/dav/absent/")), 404);
    // A folder without WebDAV answers every MKCOL with 405: generated names stop after a few.
    std::string plain = apache() ? url("/readonly/") : url("/nodav/");
    EXPECT_EQ(publish(pkg, davSpec({{"PARENT_URL", plain}}), &outcome), mkcolRefused()) << outcome.message;
    EXPECT_EQ(publish(pkg, davSpec({{"COLLECTION_URL", plain + "named"}}), &outcome), mkcolRefused()) << outcome.message;
}

TEST_P(DavPublishTest, NoPasswordReachesAMessage) {
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    const std::string secret = "Very-Secret-77";
    std::string inUrl = url("/readonly/x");
    inUrl.insert(inUrl.find("//") + 2, "alice:" + secret + "@");
    std::vector<qelhost::publish::OptionList> cases = {
        {{"COLLECTION_URL", inUrl}, {"DEBUG", "1"}},
        {{"COLLECTION_URL", url(apache() ? "/basic/x" : "/nodav/x")}, {"HTTP_USER", "alice"}, {"HTTP_PASSWORD", secret},
         {"DEBUG", "1"}}};
    // Refused by the read-only folder (Apache) or as no WebDAV folder or a failed login.
    const StatusCode expected[] = {mkcolRefused(), PUB_E_HTTP_REQUEST};
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& options = cases[i];
        host().clearIssuedMessages();
        PublishOutcome outcome;
        EXPECT_EQ(publish(pkg, davSpec(options), &outcome), expected[i]) << outcome.message;
        std::string all = outcome.message;
        for (const std::string& m : host().issuedMessages()) all += "\n" + m;
        EXPECT_EQ(all.find(secret), std::string::npos) << all;
        EXPECT_EQ(all.find("Authorization"), std::string::npos) << all;
        if (apache() && i == 1) {   // the refused login, its status once
            EXPECT_NE(all.find("HTTP status 401 Unauthorized"), std::string::npos) << all;
            EXPECT_EQ(all.find("401 401"), std::string::npos) << all;
        }
    }
}

// A collection or resource that is not one of our packages is never replaced, updated or
// deleted: the publish is refused, naming the URL, and the server keeps every byte.
TEST_P(DavPublishTest, WhatIsNotOurPackageIsNeverReplacedOrUpdated) {
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    writeFile(src / "important.txt", "someone's data\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    ASSERT_EQ(httpStatus("MKCOL", url("/dav/team-docs/")), 201);
    ASSERT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -T " + quoteShell((src / "important.txt").string()) + " " +
                  quoteShell(url("/dav/team-docs/important.txt"))), "201");
    ASSERT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -T " + quoteShell((src / "important.txt").string()) + " " +
                  quoteShell(url("/dav/plain.qpk"))), "201");
    const fs::path root = apache() ? g_apache->davDir : g_lighttpd->davDir;
    const auto before = snapshot(root);
    const std::vector<qelhost::publish::OptionList> collections = {
        {{"COLLECTION_URL", url("/dav/team-docs")}},
        {{"COLLECTION_URL", url("/dav/team-docs/")}, {"IF_EXISTS", "UPDATE"}},
        {{"COLLECTION_URL", url("/dav/team-docs")}, {"IF_EXISTS", "UPDATEANY"}},
        {{"COLLECTION_URL", url("/dav")}},                        // the whole share
    };
    for (const auto& options : collections) {
        PublishOutcome outcome;
        EXPECT_EQ(publish(pkg, davSpec(options), &outcome), PUB_E_NOT_A_PACKAGE) << options.front().second;
        EXPECT_TRUE(snapshot(root) == before) << options.front().second;
    }
    // A resource named as the collection: refused (by the server or by us), untouched.
    EXPECT_NE(publish(pkg, davSpec({{"COLLECTION_URL", url("/dav/team-docs/important.txt")}})), 0u);
    EXPECT_TRUE(snapshot(root) == before);
    PublishSpec archive = davSpec({{"PARENT_URL", url("/dav/")}});
    archive.mode = 1;
    archive.archiveName = "plain";
    PublishOutcome outcome;
    EXPECT_EQ(publish(pkg, archive, &outcome), PUB_E_NOT_A_PACKAGE) << outcome.message;
    EXPECT_TRUE(snapshot(root) == before);

    // Our own package at the same place is replaced as before.
    ASSERT_EQ(publish(pkg, davSpec({{"COLLECTION_URL", url("/dav/ours")}})), 0u);
    ASSERT_EQ(publish(pkg, davSpec({{"COLLECTION_URL", url("/dav/ours")}})), 0u);
    // A folder in our package that is not one of our HTML sets is not replaced by one.
    ASSERT_EQ(httpStatus("MKCOL", url("/dav/ours/the-set/")), 201);
    ASSERT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -T " + quoteShell((src / "important.txt").string()) + " " +
                  quoteShell(url("/dav/ours/the-set/important.txt"))), "201");
    const auto withFolder = snapshot(root);
    PackageSpec withSet;
    EntrySpec set;
    set.kind = ENTRY_HTML;
    set.html().setName = "the-set";
    set.html().bodies = {HtmlPieceSpec{(src / "a.txt").string()}};
    withSet.entries.push_back(set);
    EXPECT_EQ(publish(withSet, davSpec({{"COLLECTION_URL", url("/dav/ours")}, {"IF_EXISTS", "UPDATE"}})), PUB_E_NOT_A_PACKAGE);
    EXPECT_TRUE(snapshot(root) == withFolder);
    ASSERT_EQ(publish(pkg, archive), PUB_E_NOT_A_PACKAGE);
    archive.archiveName = "ours-archive";
    ASSERT_EQ(publish(pkg, archive, &outcome), 0u) << outcome.message;
    ASSERT_EQ(publish(pkg, archive, &outcome), 0u) << outcome.message;
}

// A package that holds `inner` as the nested package "inner", the HTML set "pages" of one page,
// and inner's own entries: every kind of folder a package has.
PackageSpec holding(const PackageSpec& inner, const fs::path& page) {
    PackageSpec holder = inner;
    EntrySpec nested;
    nested.kind = ENTRY_PACKAGE;
    nested.nestedName = "inner";
    nested.nested = std::make_shared<PackageSpec>(inner);
    holder.entries.push_back(nested);
    EntrySpec set;
    set.kind = ENTRY_HTML;
    set.html().setName = "pages";
    set.html().bodies = {HtmlPieceSpec{page.string()}};
    holder.entries.push_back(set);
    return holder;
}

// Archive mode never writes into one of our packages: a location that is a package, a nested
// package of one or its HTML set is refused before any change, naming it, and the package keeps
// every byte; a plain folder beside it still takes the archive.
TEST_P(DavPublishTest, ArchiveModeNeverWritesIntoAPackage) {
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    PackageSpec inner;
    inner.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    PackageSpec holder = holding(inner, src / "a.txt");
    ASSERT_EQ(publish(holder, davSpec({{"COLLECTION_URL", url("/dav/holder")}})), 0u);
    const fs::path root = apache() ? g_apache->davDir : g_lighttpd->davDir;
    const auto before = snapshot(root);
    const std::vector<qelhost::publish::OptionList> into = {
        {{"PARENT_URL", url("/dav/holder")}},
        {{"PARENT_URL", url("/dav/holder/")}},
        {{"COLLECTION_URL", url("/dav/holder")}},
        {{"PARENT_URL", url("/dav/holder/inner/")}},
        {{"PARENT_URL", url("/dav/holder/pages")}},
        {},   // the location "/dav/holder//": the folder it names
    };
    for (const auto& options : into) {
        SCOPED_TRACE(options.empty() ? "location" : options.front().second);
        PublishSpec spec = davSpec(options);
        if (options.empty()) spec.destinations.push_back(locationOf(url("/dav/holder//")));
        spec.mode = 1;
        spec.archiveName = "extra";
        PublishOutcome outcome;
        EXPECT_EQ(publish(inner, spec, &outcome), PUB_E_ARCHIVE_IN_PACKAGE) << outcome.message;
        // The package the folder lies in is named, the outermost one.
        EXPECT_TRUE(has(outcome.message, url("/dav/holder/") + " is a package")) << outcome.message;
        EXPECT_TRUE(snapshot(root) == before);
    }
    PublishSpec beside = davSpec({{"PARENT_URL", url("/dav/")}});
    beside.mode = 1;
    beside.archiveName = "beside-holder";
    EXPECT_EQ(publish(inner, beside), 0u);
}

// No publish writes inside one of our packages but that package's own: every place that lies in
// a package (the package itself as a parent, a collection below it or below its nested package
// or HTML set, a nested package replaced or updated by its own URL; options and locations) is
// refused before any change, naming the package, which is as it was, byte for byte and
// property for property. The package itself is still replaced by its own URL.
TEST_P(DavPublishTest, NoPublishWritesInsideAPackage) {
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    PackageSpec inner;
    inner.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    PackageSpec holder = holding(inner, src / "a.txt");
    ASSERT_EQ(publish(holder, davSpec({{"COLLECTION_URL", url("/dav/P")}})), 0u);
    const fs::path root = apache() ? g_apache->davDir : g_lighttpd->davDir;
    const auto files = snapshot(root);
    const std::string properties = readBack(url("/dav/P/"));
    struct Case {
        const char* what;
        qelhost::publish::OptionList options;
        std::string location;
    } cases[] = {
        {"a location below it", {}, url("/dav/P/sub")},
        {"a parent location of it", {}, "PARENT:" + url("/dav/P")},
        {"a parent location below it", {}, "PARENT:" + url("/dav/P/sub/")},
        {"a nested package by its location, updated", {{"IF_EXISTS", "UPDATE"}}, url("/dav/P/inner")},
        {"a doubled slash below it", {}, url("/dav/P//sub")},
        {"COLLECTION_URL below it", {{"COLLECTION_URL", url("/dav/P/sub")}}, ""},
        {"PARENT_URL of it", {{"PARENT_URL", url("/dav/P")}}, ""},
        {"PARENT_URL of its HTML set", {{"PARENT_URL", url("/dav/P/pages/")}}, ""},
        {"below its nested package", {{"COLLECTION_URL", url("/dav/P/inner/sub")}}, ""},
        {"its nested package replaced", {{"COLLECTION_URL", url("/dav/P/inner")}}, ""},
        {"its nested package updated", {{"COLLECTION_URL", url("/dav/P/inner")}, {"IF_EXISTS", "UPDATEANY"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PublishSpec spec = davSpec(c.options);
        if (!c.location.empty()) spec.destinations.push_back(locationOf(c.location));
        PublishOutcome outcome;
        EXPECT_EQ(publish(inner, spec, &outcome), PUB_E_INSIDE_PACKAGE) << outcome.message;
        EXPECT_TRUE(has(outcome.message, url("/dav/P/") + " is a package (or a part of one): a publish never writes"))
            << outcome.message;
        EXPECT_TRUE(snapshot(root) == files);
        EXPECT_EQ(readBack(url("/dav/P/")), properties);
    }
    EXPECT_EQ(publish(inner, davSpec({{"COLLECTION_URL", url("/dav/P")}})), 0u);
    EXPECT_EQ(publish(inner, davSpec({{"PARENT_URL", url("/dav/")}})), 0u);
}

// An update whose copy of the package the server refuses for another client's lock on the
// folder it lies in says so, naming the package as the URL is written and what refused it.
TEST_P(DavPublishTest, AnUpdateRefusedByALockSaysWhatRefusedIt) {
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    ASSERT_EQ(httpStatus("MKCOL", url("/dav/lk/")), 201);
    ASSERT_EQ(publish(pkg, davSpec({{"COLLECTION_URL", url("/dav/lk/pkg")}})), 0u);
    const std::string body = "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                             "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>someone</D:owner></D:lockinfo>";
    std::string token = run("curl -s -D - -o /dev/null -X LOCK -H 'Depth: infinity' -H 'Timeout: Second-60' "
                            "-H 'Content-Type: text/xml' --data " + quoteShell(body) + " " + quoteShell(url("/dav/lk/")) +
                            " | tr -d '\\r' | sed -n 's/^[Ll]ock-[Tt]oken: //p'");
    ASSERT_FALSE(token.empty());
    PublishOutcome outcome;
    StatusCode st = publish(pkg, davSpec({{"COLLECTION_URL", url("/dav/lk/pkg")}, {"IF_EXISTS", "UPDATE"}}), &outcome);
    run("curl -s -o /dev/null -X UNLOCK -H " + quoteShell("Lock-Token: " + token) + " " + quoteShell(url("/dav/lk/")));
    if (apache()) {   // Apache answers such a COPY 424 (a failed dependency), which is named as it is
        EXPECT_TRUE(has(outcome.message, "COPY failed: HTTP status 424")) << outcome.message;
        return;
    }
    EXPECT_EQ(st, PUB_E_DAV_LOCKED);
    EXPECT_TRUE(has(outcome.message, url("/dav/lk/pkg/") + " is locked by another writer (the server refused this "
                                                            "update's COPY of it: 423 Locked; "))
        << outcome.message;
}

// Two entries that would take one resource name: refused, naming both, and nothing is left.
// A name that is not one path segment never becomes one: "../victim" with IF_EXISTS=UPDATE
// leaves the collection beside it as it was (a server that decodes %2F would climb out).
TEST_P(DavPublishTest, SameNamedEntriesAndUnsafeNamesAreRefused) {
    fs::path src = dir_ / "src";
    writeFile(src / "d1" / "same.txt", "one\n");
    writeFile(src / "d2" / "same.txt", "two\n");
    PackageSpec twice;
    twice.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "d1" / "same.txt"));
    twice.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "d2" / "same.txt"));
    PublishOutcome outcome;
    EXPECT_EQ(publish(twice, davSpec({{"COLLECTION_URL", url("/dav/same")}}), &outcome), PUB_E_ENTRY_NAME_TAKEN);
    EXPECT_EQ(httpStatus("GET", url("/dav/same/")), 404);

    PackageSpec victim;
    victim.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "d1" / "same.txt"));
    ASSERT_EQ(publish(victim, davSpec({{"COLLECTION_URL", url("/dav/victim")}})), 0u);
    ASSERT_EQ(publish(victim, davSpec({{"COLLECTION_URL", url("/dav/outer")}})), 0u);
    const fs::path root = apache() ? g_apache->davDir : g_lighttpd->davDir;
    const auto before = snapshot(root);
    for (const std::string& name :
         std::vector<std::string>{"../victim", "..", "a/b", "a\\b", "tab\tx", std::string(256, 'n')}) {
        PackageSpec outer;
        EntrySpec nested;
        nested.kind = ENTRY_PACKAGE;
        nested.nestedName = name;
        nested.nested = std::make_shared<PackageSpec>(twice);
        nested.nested->entries.pop_back();
        outer.entries.push_back(nested);
        EXPECT_EQ(publish(outer, davSpec({{"COLLECTION_URL", url("/dav/outer")}, {"IF_EXISTS", "UPDATE"}}), &outcome),
                  PUB_E_UNSAFE_SEGMENT) << name;
        EXPECT_TRUE(snapshot(root) == before) << name;
    }
}

// IF_EXISTS=UPDATE: a reference name already stored is skipped, never written over.
TEST_P(DavPublishTest, UpdateKeepsStoredReferencesAndTakesAFreeName) {
    auto reference = [](const std::string& text) {
        EntrySpec ref;
        ref.kind = ENTRY_REFERENCE;
        ref.referenceKind = REFERENCE_URL;
        ref.reference = text;
        return ref;
    };
    PackageSpec first;
    first.entries = {reference("http://example.org/one"), reference("http://example.org/two")};
    ASSERT_EQ(publish(first, davSpec({{"COLLECTION_URL", url("/dav/refs")}})), 0u);
    std::string one = run("curl -s " + quoteShell(url("/dav/refs/qel001.ref")));
    std::string two = run("curl -s " + quoteShell(url("/dav/refs/qel002.ref")));
    ASSERT_EQ(one, "http://example.org/one");
    ASSERT_EQ(two, "http://example.org/two");
    PackageSpec second;
    second.entries = {reference("http://example.org/three")};
    PublishOutcome outcome;
    ASSERT_EQ(publish(second, davSpec({{"COLLECTION_URL", url("/dav/refs")}, {"IF_EXISTS", "UPDATE"}}), &outcome), 0u)
        << outcome.message;
    EXPECT_EQ(run("curl -s " + quoteShell(url("/dav/refs/qel001.ref"))), one);
    EXPECT_EQ(run("curl -s " + quoteShell(url("/dav/refs/qel002.ref"))), two);
    std::string json = readBack(url("/dav/refs/"));
    EXPECT_TRUE(has(json, "http://example.org/three")) << json;
}

// A server that dies in the middle of a replacing upload: the package stored before keeps its
// bytes and properties (nothing is deleted before the new body is stored).
TEST_P(DavPublishTest, AnInterruptedUpdateLeavesTheStoredPackageAsItWas) {
    fs::path src = dir_ / "src";
    // Bytes that do not compress: the archive is as large as the file.
    std::string oldBody(3 << 20, 'o'), newBody(3 << 20, 'n');
    uint32_t x = 7;
    for (size_t i = 0; i < oldBody.size(); i += 2) {
        x = x * 1103515245u + 12345u;
        oldBody[i] = static_cast<char>(x >> 16);
        newBody[i] = static_cast<char>(x >> 8);
    }
    writeFile(src / "old" / "big.bin", oldBody);
    writeFile(src / "new" / "big.bin", newBody);
    PackageSpec before;
    before.entries.push_back(fileEntry(ENTRY_BINARY_FILE, src / "old" / "big.bin"));
    PackageSpec after;
    after.entries.push_back(fileEntry(ENTRY_BINARY_FILE, src / "new" / "big.bin"));
    ASSERT_EQ(publish(before, davSpec({{"COLLECTION_URL", url("/dav/cut")}})), 0u);
    PublishSpec archive = davSpec({{"PARENT_URL", url("/dav/")}});
    archive.mode = 1;
    archive.archiveName = "cutarchive";
    ASSERT_EQ(publish(before, archive), 0u);
    const fs::path root = apache() ? g_apache->davDir : g_lighttpd->davDir;
    const auto stored = snapshot(root);
    const int port = apache() ? g_apache->httpPort : g_lighttpd->port;
    {
        peers::CuttingProxy proxy(port, 1 << 20);
        PublishOutcome outcome;
        EXPECT_NE(publish(after, davSpec({{"COLLECTION_URL", proxy.url("/dav/cut")}, {"IF_EXISTS", "UPDATE"}}), &outcome), 0u);
        EXPECT_TRUE(proxy.cut());
    }
    {
        // A staged archive whose PUT broke off is looked for and sent once more: cut each time.
        peers::CuttingProxy proxy(port, 1 << 20, true);
        PublishSpec cutArchive = davSpec({{"PARENT_URL", proxy.url("/dav/")}});
        cutArchive.mode = 1;
        cutArchive.archiveName = "cutarchive";
        EXPECT_NE(publish(after, cutArchive), 0u);
        EXPECT_TRUE(proxy.cut());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the server notices the cut
    const auto now = snapshot(root);
    for (const auto& [name, bytes] : now)
        EXPECT_TRUE(stored.count(name) && stored.at(name) == bytes) << "changed or new: " << name;
    for (const auto& [name, bytes] : stored) EXPECT_TRUE(now.count(name)) << "gone: " << name;
    // Not interrupted, the update replaces the body.
    ASSERT_EQ(publish(after, davSpec({{"COLLECTION_URL", url("/dav/cut")}, {"IF_EXISTS", "UPDATE"}})), 0u);
    EXPECT_TRUE(run("curl -s " + quoteShell(url("/dav/cut/big.bin")) + " | cmp - " + quoteShell((src / "new" / "big.bin").string()) +
                    " && echo same") == "same");
}

// Requests of one publish of N small files: on each member exactly one PUT and one PROPPATCH
// (the mark last, after them), and on the package collection a few requests whatever N is:
// a server that answers PROPPATCH with 204 (lighttpd) gets one listing for all members, not a
// read-back each. A change that adds a request per entry fails here.
TEST_P(DavPublishTest, EachEntryCostsOnePutAndOnePropPatch) {
    constexpr int kFiles = 20;
    fs::path src = dir_ / "src";
    PackageSpec pkg;
    for (int i = 0; i < kFiles; ++i) {
        fs::path f = src / ("cnt" + std::to_string(i) + ".txt");
        writeFile(f, "line " + std::to_string(i) + "\n");
        pkg.entries.push_back(fileEntry(i % 2 ? ENTRY_BINARY_FILE : ENTRY_TEXT_FILE, f));
    }
    ASSERT_EQ(publish(pkg, davSpec({{"COLLECTION_URL", url("/dav/counted")}})), 0u);
    // Written beside the package's URL, then moved there.
    static const std::regex kMember("/dav/(\\.qelstage-[0-9a-f]+-counted)/cnt[0-9]+\\.txt");
    struct Counts {
        std::map<std::string, std::string> perMember;   // path -> its methods in order
        std::map<std::string, int> onPackage;           // method -> requests on the collection
    };
    auto count = [&] {
        Counts c;
        std::ifstream log(apache() ? g_apache->accessLog() : g_lighttpd->accessLog());
        std::string stage;
        std::vector<std::pair<std::string, std::string>> lines;
        for (std::string line; std::getline(log, line);) {
            std::istringstream fields(line);
            std::string port, number, method, path;
            if (apache()) fields >> port >> number;
            fields >> method >> path;
            std::smatch m;
            if (std::regex_match(path, m, kMember)) {
                stage = m[1];
                c.perMember[path] += method + " ";
            }
            lines.emplace_back(method, path);
        }
        for (auto& [method, path] : lines)
            if (!std::regex_match(path, kMember) && !stage.empty() &&
                (path.rfind("/dav/" + stage, 0) == 0 || path.rfind("/dav/counted", 0) == 0))
                ++c.onPackage[method];
        return c;
    };
    // Servers write a request's log line after its reply (lighttpd in batches): wait for them.
    Counts c;
    for (int attempt = 0; attempt < 100; ++attempt) {
        c = count();
        if (c.perMember.size() == kFiles && c.onPackage["MOVE"] > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    c = count();
    ASSERT_EQ(c.perMember.size(), size_t{kFiles});
    for (auto& [path, methods] : c.perMember) EXPECT_EQ(methods, "PUT PROPPATCH ") << path;
    int onPackage = 0;
    std::string seen;
    for (auto& [method, n] : c.onPackage) {
        onPackage += n;
        seen += method + "=" + std::to_string(n) + " ";
    }
    EXPECT_LE(onPackage, 10) << seen;
    EXPECT_LE(c.onPackage["PROPFIND"], apache() ? 2 : 4) << seen;
}

// A member's PROPPATCH answered 204 while nothing was stored (a proxy answers for the server):
// the listing before the mark finds the properties missing, the publish fails naming them, and
// nothing is left at the URL.
TEST_P(DavPublishTest, PropertiesAnsweredWithoutStatusesAreReadBackBeforeTheMark) {
    fs::path src = dir_ / "src";
    PackageSpec pkg;
    for (int i = 0; i < 5; ++i) {
        fs::path f = src / ("pp" + std::to_string(i) + ".bin");
        writeFile(f, std::string(100 + i, 'p'));
        pkg.entries.push_back(fileEntry(ENTRY_BINARY_FILE, f));
    }
    int port = apache() ? g_apache->httpPort : g_lighttpd->port;
    peers::FaultProxy proxy(port, {{"PROPPATCH", "/pp3.bin", 1, 204}});
    PublishOutcome outcome;
    EXPECT_EQ(publish(pkg, davSpec({{"COLLECTION_URL", proxy.url("/dav/unstored")}}), &outcome), PUB_E_DAV_PROPPATCH);
    EXPECT_EQ(proxy.fired(), 1);
    EXPECT_NE(outcome.message.find("missing qel:"), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find("pp3.bin"), std::string::npos) << outcome.message;
    EXPECT_EQ(httpStatus("GET", url("/dav/unstored/")), 404);
}

INSTANTIATE_TEST_SUITE_P(Servers, DavPublishTest, ::testing::Values("apache", "lighttpd"));

// The viewer write callback: records no longer than the record length, text viewers broken after
// a blank.
struct RecordFile {
    HostFile base;
    std::vector<std::string> records;
    static StatusCode write(HostFile* self, const void* data, int32_t length) {
        reinterpret_cast<RecordFile*>(self)->records.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
        return 0;
    }
};

TEST(DavViewerWrite, RecordsAreCutAtTheRecordLengthAndTextLinesAfterABlank) {
    struct Case {
        int32_t kind, recordLength;
        std::string text;
        std::vector<std::string> records;
    } cases[] = {
        {2, 10, "aaaa bbbbbb cc", {"aaaa ", "bbbbbb cc"}},
        {2, 10, "aaaa bbbb cccc", {"aaaa bbbb ", "cccc"}},
        {2, 5, "abcdefgh", {"abcde", "fgh"}},
        {1, 256, std::string(600, 'h'), {std::string(256, 'h'), std::string(256, 'h'), std::string(88, 'h')}},
        {1, 10, "", {}},
    };
    for (const Case& c : cases) {
        RecordFile file{{nullptr, &RecordFile::write, nullptr, c.recordLength, 0}, {}};
        ViewerOutput out{};
        out.file = &file.base;
        out.recordLength = c.recordLength;
        out.kind = c.kind;
        EXPECT_EQ(davputViewerOutputWrite(c.text.data(), static_cast<int32_t>(c.text.size()), &out), 0u);
        EXPECT_EQ(file.records, c.records) << c.text;
    }
}

// Apache alone has locks and the login-protected folder.
TEST_F(PublishTest, ALockedCollectionStoresNothing) {
    ASSERT_NE(g_apache, nullptr) << "apache did not start";
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    std::string url = g_apache->url("/dav/locked/");
    ASSERT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -X MKCOL " + quoteShell(url)), "201");
    std::string lock = "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                       "<D:locktype><D:write/></D:locktype><D:owner>other</D:owner></D:lockinfo>";
    ASSERT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -X LOCK -H 'Depth: infinity' -H 'Content-Type: application/xml' "
                  "--data " + quoteShell(lock) + " " + quoteShell(url)), "200");
    PublishSpec spec;
    spec.to = "WEBDAV";
    spec.options = {{"COLLECTION_URL", url + "pkg"}};
    EXPECT_EQ(publish(pkg, spec), PUB_E_HTTP_REQUEST);   // MKCOL answers 423
    EXPECT_FALSE(fs::exists(g_apache->davDir + "/locked/pkg"));
}

// A server that accepts and never answers ends the publish after the stall time.
TEST_F(PublishTest, ASilentServerEndsThePublishAfterTheStallTime) {
    peers::Watchdog dog(60);
    peers::SilentPeer peer;
    qelhost::setConfigValue("QEL_STALL_TIMEOUT", "2");
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    PublishSpec spec;
    spec.to = "WEBDAV";
    spec.options = {{"COLLECTION_URL", peer.url("/dav/pkg")}};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(publish(pkg, spec), VX_E_NET_STALLED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    qelhost::setConfigValue("QEL_STALL_TIMEOUT", "");
}

// A 207 PROPPATCH reply whose propstat refuses the properties fails the publish with the
// PROPPATCH status before any entry is sent.
TEST_F(PublishTest, AMultistatusThatRefusesThePropertiesFailsBeforeAnyPut) {
    peers::Watchdog dog(60);
    fs::path peerDir = dir_ / "peer";
    fs::create_directories(peerDir);
    std::string portFile = (peerDir / "port").string(), log = (peerDir / "requests.log").string();
    pid_t pid = peers::spawn({"/usr/bin/python3", QEL_SOURCE_DIR "/tests/peers/scripted_dav.py", portFile, log},
                             (peerDir / "out.log").string());
    int port = peers::waitPortFile(portFile, pid);
    ASSERT_GT(port, 0) << "scripted peer did not start";
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    PublishSpec spec;
    spec.to = "WEBDAV";
    spec.options = {{"COLLECTION_URL", "http://127.0.0.1:" + std::to_string(port) + "/pkg"}};
    EXPECT_EQ(publish(pkg, spec), PUB_E_DAV_PROPPATCH);
    peers::stop(pid);
    std::ifstream in(log);
    std::string requests((std::istreambuf_iterator<char>(in)), {});
    // The package is written beside its URL; the PROPPATCH that marks it as being written fails.
    EXPECT_TRUE(has(requests, "MKCOL /.qelstage-")) << requests;
    EXPECT_TRUE(has(requests, "PROPPATCH /.qelstage-")) << requests;
    EXPECT_TRUE(has(requests, "DELETE /.qelstage-")) << requests;
    EXPECT_FALSE(has(requests, "PUT ")) << requests;
}

TEST_F(PublishTest, EachEntryCostsOnePutAndOnePropPatchOnOneConnection) {
    ASSERT_NE(g_apache, nullptr) << "apache did not start";
    fs::path src = dir_ / "src";
    PackageSpec pkg;
    for (int i = 0; i < 20; ++i) {
        writeFile(src / ("f" + std::to_string(i) + ".txt"), "line " + std::to_string(i) + "\n");
        pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / ("f" + std::to_string(i) + ".txt")));
    }
    PublishSpec spec;
    spec.to = "WEBDAV";
    spec.options = {{"COLLECTION_URL", g_apache->url("/dav/one-connection")}};   // not another test's URL
    ASSERT_EQ(publish(pkg, spec), 0u);
    // Apache writes a request's log line after its reply: read until the last one is there.
    std::set<std::string> ports;
    int puts = 0, patches = 0, others = 0;
    for (int attempt = 0; attempt < 50 && patches < 20; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ports.clear();
        puts = patches = others = 0;
        std::ifstream log(g_apache->accessLog());
        for (std::string line; std::getline(log, line);) {
            std::istringstream fields(line);
            std::string port, number, method, path;
            fields >> port >> number >> method >> path;
            // Written beside the package's URL, then moved there.
            static const std::regex kMember("/dav/\\.qelstage-[0-9a-f]{32}-one-connection/f[0-9]+\\.txt");
            if (!std::regex_match(path, kMember)) continue;
            ports.insert(port);
            if (method == "PUT") ++puts;
            else if (method == "PROPPATCH") ++patches;
            else ++others;
        }
    }
    EXPECT_EQ(puts, 20);
    EXPECT_EQ(patches, 20);
    EXPECT_EQ(others, 0);
    EXPECT_LE(ports.size(), 2u);
}

TEST_F(PublishTest, TokenCredentialsComeFromTheTokenService) {
    ASSERT_NE(g_apache, nullptr) << "apache did not start";
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    qelhost::setConfigValue("QEL_TOKEN_USER", g_apache->users[1].first);
    qelhost::setConfigValue("QEL_TOKEN", g_apache->users[1].second);
    PublishSpec spec;
    spec.to = "WEBDAV";
    spec.options = {{"COLLECTION_URL", g_apache->url("/basic/token")}, {"HTTP_TOKENAUTH", "YES"}};
    PublishOutcome outcome;
    EXPECT_EQ(publish(pkg, spec, &outcome), 0u) << outcome.message;
    EXPECT_TRUE(fs::exists(g_apache->davDir + "/token/a.txt"));
    qelhost::setConfigValue("QEL_TOKEN", "");
    qelhost::setConfigValue("QEL_TOKEN_USER", "");
}
TEST_F(PublishTest, ThePropertyBlockWhoseLoginTheServerTakesIsUsed) {
    ASSERT_NE(g_apache, nullptr) << "apache did not start";
    fs::path src = dir_ / "src";
    writeFile(src / "a.txt", "a\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "a.txt"));
    qelhost::publish::DestinationSpec d = locationOf(g_apache->url("/basic/blocks"));
    for (auto& item : d.parsed.items)
        if (item.code == LOC_CONNECTION) item.values[0].nested[0].values[0].nested.push_back(textItem(LOC_PROPERTY_NAME, "web"));
    qelhost::publish::LocationDefinitionSpec def0;
    qelhost::publish::LocationItemSpec blocks;
    blocks.code = LOC_PROPERTY_BLOCKS;
    for (auto [user, password] : {std::pair<std::string, std::string>{"alice", "wrong"}, g_apache->users[0]}) {
        qelhost::publish::LocationValueSpec block;
        block.nested = {textItem(LOC_PROPERTY_NAME, "web"), textItem(LOC_USER, user), textItem(LOC_PASSWORD, password)};
        blocks.values.push_back(block);
    }
    def0.items.push_back(blocks);
    d.parsed.definitions.push_back(def0);
    PublishSpec spec;
    spec.to = "WEBDAV";
    spec.destinations = {d};
    PublishOutcome outcome;
    EXPECT_EQ(publish(pkg, spec, &outcome), 0u) << outcome.message;
    EXPECT_TRUE(fs::exists(g_apache->davDir + "/blocks/a.txt"));
}

// A publish that runs longer than the server's Digest nonce lives (Apache with a nonce of one
// second behind a slow link): every request whose nonce ended is answered again with a fresh
// one, bodies that cannot be sent twice waiting for the server's word first.
TEST_F(PublishTest, ADigestPublishOutlivesTheServersNonce) {
    peers::Watchdog dog(120);
    peers::Apache apache;
    apache.digestNonceLifetime = 1;
    ASSERT_TRUE(apache.start()) << "apache did not start";
    peers::RelayProxy slow(apache.httpPort, [](peers::RelayPair& p, const char* data, size_t n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return peers::RelayProxy::sendAll(p.server, data, n);
    });
    fs::path src = dir_ / "src";
    PackageSpec pkg;
    for (int i = 0; i < 4; ++i) {
        writeFile(src / ("f" + std::to_string(i) + ".txt"), "line " + std::to_string(i) + "\n");
        pkg.entries.push_back(fileEntry(i % 2 ? ENTRY_BINARY_FILE : ENTRY_TEXT_FILE, src / ("f" + std::to_string(i) + ".txt")));
    }
    PublishSpec spec;
    spec.to = "WEBDAV";
    spec.options = {{"COLLECTION_URL", "http://127.0.0.1:" + std::to_string(slow.port()) + "/digest/outlived"},
                    {"HTTP_USER", apache.users[0].first},
                    {"HTTP_PASSWORD", apache.users[0].second}};
    auto start = std::chrono::steady_clock::now();
    PublishOutcome outcome;
    EXPECT_EQ(publish(pkg, spec, &outcome), 0u) << outcome.message;
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));   // past the nonce's life
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(readFile(fs::path(apache.davDir) / "outlived" / ("f" + std::to_string(i) + ".txt")),
                  "line " + std::to_string(i) + "\n");
    // The server did end nonces on the way: more than the first request was challenged.
    std::ifstream log(apache.accessLog());
    int challenged = 0;
    for (std::string line; std::getline(log, line);) challenged += line.find(" 401 ") != std::string::npos;
    EXPECT_GT(challenged, 2);
}

}  // namespace

// A binary file's size is known before its PUT: the body goes with a Content-Length, byte for
// byte (past one hand-over of the writer); a text file, whose line ends may change, goes chunked.
TEST_F(PublishTest, ABinaryFileDeclaresItsLengthAndATextFileIsChunked) {
    ASSERT_NE(g_apache, nullptr) << "apache did not start";
    fs::path src = dir_ / "src";
    std::string binary;
    for (int i = 0; i < 300 * 1024 + 7; ++i) binary.push_back(static_cast<char>((i * 131) & 0xff));
    writeFile(src / "big.bin", binary);
    writeFile(src / "lines.txt", "one\r\ntwo\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_BINARY_FILE, src / "big.bin"));
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "lines.txt"));
    PublishSpec spec;
    spec.to = "WEBDAV";
    spec.options = {{"COLLECTION_URL", g_apache->url("/dav/sized")}};
    ASSERT_EQ(publish(pkg, spec), 0u);
    EXPECT_TRUE(readFile(g_apache->davDir + "/sized/big.bin") == binary);
    std::map<std::string, std::string> framing;   // path -> "Content-Length Transfer-Encoding"
    for (int attempt = 0; attempt < 50 && framing.size() < 2; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream log(g_apache->accessLog());
        for (std::string line; std::getline(log, line);) {
            std::istringstream fields(line);
            std::string port, number, method, path, status, length, encoding;
            fields >> port >> number >> method >> path >> status >> length >> encoding;
            if (method == "PUT" && path.rfind("/dav/.qelstage-", 0) == 0)
                framing[path.substr(path.rfind('/') + 1)] = length + " " + encoding;
        }
    }
    EXPECT_EQ(framing["big.bin"], std::to_string(binary.size()) + " -");
    EXPECT_EQ(framing["lines.txt"], "- chunked");
}
