// Every read of an entry at its limit of the entry version table, through each reader that keeps
// entries of its own (the modules as the host loads them): an archive made by Python's zipfile, a
// collection written to Apache with plain HTTP, a folder written to the SharePoint test peer by
// another SOAP client. The newest version a read takes passes the check (whatever the body then
// does); one more is refused before anything is fetched or written.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include "common/status.h"
#include "common/contract/publish_records.h"
#include "common/contract/retrieve_records.h"
#include "host/core/host_services_impl.h"
#include "tests/peers/sharepoint_peer.h"
#include "tests/support/host_fixture.h"
#include "tests/support/shell_run.h"

namespace fs = std::filesystem;

namespace {

// Checks where each kind of read stops accepting an entry's version, for three retrieval modules
// with one set of cases. For a case and a version, store writes a package holding a single entry
// in the form that the module under test reads, open returns it through the module's operations,
// and read calls the one operation the case is about. Each case runs at its highest version and at
// the next. The Apache and SharePoint peers are started when first needed and shared by the tests
// of the suite, while the module is loaded and instantiated for each test.
enum class Read { File, Viewer, HtmlSet, Member, Catalog, DataSet, Nested, Reference };
// Single bits, so that a case can name several readers in one mask. A test's parameter is one of
// the first three; kEvery is used in the cases only.
enum Reader : unsigned { kArchive = 1, kWebDav = 2, kSharePoint = 4, kEvery = 7 };

// One read of an entry and the entry it reads, in each reader's stored form: an archive member's
// property text, a WebDAV resource's properties, a SharePoint item's columns (name=value,
// blank-separated; the version is added). An entry of type package is a collection or folder.
struct Case {
    const char* what;
    // This can differ from what is read: the CSV case is stored and opened as a binary file but
    // read as a data set, with the limit 15 of that form instead of the 34 of a data set image.
    int32_t kind;      // as the reader opens it
    Read read;
    int32_t highest;   // the newest version the read takes
    // Mask of Reader bits. The stored forms of readers outside it are left empty and must not be
    // used, since store takes the first mark of the text without checking that there is one.
    unsigned readers;
    const char* name;
    const char* archive;
    const char* dav;
    const char* site;
};

// The type comes first in each stored form, and store depends on that. Data sets have two rows
// because the limit follows the form: 34 for the image from the archive and WebDAV readers, 33 for
// the transport form from SharePoint.
const Case kCases[] = {
    {"text file", ENTRY_TEXT_FILE, Read::File, 15, kEvery, "t.txt",
     "__type__=txtfile", "type=txtfile", "QELtype=txtfile"},
    {"binary file", ENTRY_BINARY_FILE, Read::File, 15, kEvery, "b.bin",
     "__type__=binfile", "type=binfile", "QELtype=binfile"},
    {"viewer written as a file", ENTRY_VIEWER, Read::File, 30, kEvery, "v.htm",
     "__type__=viewer __viewer__=html", "type=viewer viewer=html", "QELtype=viewer QELsubType=viewerType=HTML"},
    {"viewer", ENTRY_VIEWER, Read::Viewer, 30, kEvery, "v.htm",
     "__type__=viewer __viewer__=html", "type=viewer viewer=html", "QELtype=viewer QELsubType=viewerType=HTML"},
    {"HTML set", ENTRY_HTML, Read::HtmlSet, 32, kEvery, "h.htm",
     "__type__=html __bodyCount__=1 __body__", "type=html htmllooseset=1 body=1",
     "QELtype=html QELsubType=htmlType=body(1)"},
    {"library member", ENTRY_MDDB, Read::Member, 15, kEvery, "m.qam",
     "__type__=mddb", "type=mddb", "QELtype=mddb"},
    {"catalog", ENTRY_CATALOG, Read::Catalog, 15, kEvery, "c.qac",
     "__type__=catalog", "type=catalog", "QELtype=catalog"},
    {"data set image", ENTRY_DATASET, Read::DataSet, 34, kArchive | kWebDav, "d.qad",
     "__type__=dataset __nobs__=0", "type=dataset observations=0", ""},
    {"data set in transport form", ENTRY_DATASET, Read::DataSet, 33, kSharePoint, "d.qad",
     "", "", "QELtype=dataset"},
    {"data set as CSV", ENTRY_BINARY_FILE, Read::DataSet, 15, kEvery, "d.csv",
     "__type__=binfile", "type=binfile", "QELtype=binfile"},
    {"nested package", ENTRY_PACKAGE, Read::Nested, 15, kEvery, "n.qpk",
     "__type__=package", "type=package", "QELtype=package"},
    {"reference", ENTRY_REFERENCE, Read::Reference, 15, kEvery, "r.ref",
     "__type__=referen __refType__=url", "type=referen referenceType=URL",
     "QELtype=referen QELsubType=referenceType=URL"},
};

// Splits at blanks and then at the first equals sign only, so QELsubType=viewerType=HTML becomes
// the name QELsubType with the value viewerType=HTML. A word without an equals sign becomes a name
// with an empty value.
std::vector<std::pair<std::string, std::string>> marks(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        size_t eq = word.find('=');
        out.emplace_back(word.substr(0, eq), eq == std::string::npos ? "" : word.substr(eq + 1));
    }
    return out;
}

// An entry's bytes as each writer takes them: as they are, in a JSON text, in base64.
struct Body {
    std::string raw, json, base64;
};
// The three forms must stand for the same bytes: "x" is eA== in base64.
const Body kBody{"x", "x", "eA=="};
const Body kReferenceBody{"u\n", "u\\n", "dQo="};   // a reference's text is a line

class EntryVersions : public HostTest, public ::testing::WithParamInterface<Reader> {
protected:
    // Static because starting a peer is slow work to repeat: it outlives the single test and is
    // stopped after the last one of the suite. Each stays null until a test with the matching
    // parameter runs.
    static peers::Apache* apache;
    static std::unique_ptr<peers::SharePointPeer> site;
    static void TearDownTestSuite() {
        peers::stopPeer(apache);
        site.reset();
    }
    void SetUp() override {
        HostTest::SetUp();
        dir_ = host().workDir() + "/versions";
        fs::create_directories(dir_);
        if (GetParam() == kWebDav && !apache) peers::startPeer(apache);
        if (GetParam() == kSharePoint && !site) {
            site = std::make_unique<peers::SharePointPeer>();
            site->listUrl = "Documents";
            // A peer that did not start is dropped again, so that the test body finds a null
            // pointer and stops with a clear message.
            if (!site->start()) site.reset();
            if (site) seedColumns();
        }
        // Module names are passed as eight characters, padded with blanks.
        const char* module = GetParam() == kArchive ? "ZIPGET  " : GetParam() == kWebDav ? "DAVGET  " : "SITEGET ";
        void* entry = nullptr;
        ASSERT_EQ(hostsvc::vxModuleLoad(&module_, module, 0, 1, nullptr, nullptr), 0u) << module;
        ASSERT_EQ(hostsvc::vxModuleEntryGet(module_, &entry), 0u);
        using Instantiate = StatusCode (*)(HostAllocator*, void*, void*, void*);
        // The module's entry is the function that creates an instance. It fills ops_, and
        // everything after this goes through that table with ops_.instance as the first argument.
        ASSERT_EQ(reinterpret_cast<Instantiate>(entry)(control()->hostAllocator, &ops_, nullptr, nullptr), 0u);
    }
    void TearDown() override {
        // The instance must end before its module is released, because terminate is code inside
        // that module. Both checks are needed since TearDown also runs when an assertion stopped
        // SetUp halfway.
        if (ops_.instance) EXPECT_EQ(ops_.terminate(ops_.instance), 0u);
        if (module_) hostsvc::vxModuleRelease(module_, 0);
        HostTest::TearDown();
    }

    // The package holding the case's entry at `version`, in the reader's stored form: what
    // openLocation takes.
    std::string store(const Case& c, int32_t version, const std::string& name) {
        const std::string v = std::to_string(version);
        const Body& body = c.read == Read::Reference ? kReferenceBody : kBody;
        if (GetParam() == kArchive)
            return archive(name, std::string(c.archive) + " __version__=" + v, c.name, body.json);
        auto m = marks(GetParam() == kWebDav ? c.dav : c.site);
        // Relies on the type being the first mark. A nested package is made as a collection or
        // folder and has no body of its own.
        const bool collection = m.front().second == "package";
        if (GetParam() == kWebDav) {
            // The order matters to the server: the collection has to exist before anything can be
            // put into it, and a resource has to exist before properties can be set on it.
            std::string base = apache->url("/dav/" + name + "/");
            davCall("MKCOL", base, "");
            davCall("PROPPATCH", base, properties({{"version", "2"}}));
            // The trailing slash makes the address that of a collection.
            std::string url = base + c.name + (collection ? "/" : "");
            davCall(collection ? "MKCOL" : "PUT", url, collection ? "" : body.raw);
            m.emplace_back("version", v);
            m.emplace_back("position", "0");
            davCall("PROPPATCH", url, properties(m));
            return base;
        }
        std::string folder = name + "/";
        // The outer folder is marked as a package itself, with a version of its own that stays the
        // same while the entry's changes.
        newFolder(name, {{"QELtype", "package"}, {"QELversion", "3"}});
        m.emplace_back("QELversion", v);
        m.emplace_back("QELposition", "0");
        if (collection) {
            newFolder(folder + c.name, m);
        } else {
            std::string fields;
            for (const auto& [column, value] : m)
                fields += "<FieldInformation Type='Text' InternalName='" + column + "' Value='" + value + "'/>";
            // The upload carries the columns along with the content, so a file needs no second
            // request to set its properties, unlike on WebDAV.
            site->soap("Copy.asmx", "CopyIntoItems",
                       "<SourceUrl>x</SourceUrl><DestinationUrls><string>" + site->siteUrl() + "/Documents/" + folder +
                           c.name + "</string></DestinationUrls><Fields>" + fields + "</Fields><Stream>" + body.base64 +
                           "</Stream>");
        }
        return folder;
    }

    StatusCode open(const std::string& where, PackageHandle** out) {
        void* options = nullptr;
        std::string location = where;
        if (GetParam() == kSharePoint) {
            // On SharePoint the location is just the site; the list, the folder and the sign-in go
            // in as options. Each setOption call gets the same options pointer, which starts as
            // null, and the result is handed to openPackage.
            for (auto [name, value] : {std::pair<std::string, std::string>{"LIST_NAME", "Documents"},
                                       {"COLLECTION_FOLDER", where},
                                       {"HTTP_USER", site->user},
                                       {"HTTP_PASSWORD", site->password}})
                EXPECT_EQ(ops_.setOption(ops_.instance, &options, name.data(), static_cast<int32_t>(name.size()),
                                         value.data(), static_cast<int32_t>(value.size())),
                          0u);
            location = site->siteUrl() + "/";
        }
        void* loc = nullptr;
        StatusCode st = ops_.openLocation(ops_.instance, &loc, location.data(), static_cast<int32_t>(location.size()));
        // A failure to open the location is returned as it is, without trying the package.
        return st ? st : ops_.openPackage(ops_.instance, loc, options, out);
    }

    // Maps each kind of read to its operation and returns its status. Reads with nothing to
    // release return straight away; the viewer and the HTML set leave the switch so that the
    // reader they may have opened is closed below.
    StatusCode read(Read r, PackageEntry* e) {
        void* i = ops_.instance;
        EntryReaderOps reader{};
        void* handle = nullptr;
        StatusCode st = 0;
        switch (r) {
            case Read::File: {
                std::string out = dir_ + "/limit.out";
                return ops_.retrieveFile(i, e, static_cast<int32_t>(out.size()), out.data(), kTargetPath);
            }
            case Read::Viewer: st = ops_.retrieveViewer(i, e, &reader, 0, nullptr, kTargetPath, &handle); break;
            case Read::HtmlSet: st = ops_.openEntryReader(i, e, &reader, &handle); break;
            case Read::Member: return ops_.retrieveMember(i, e, "TLIB    ", 1, "M");
            case Read::Catalog: return ops_.retrieveCatalog(i, e, "TLIB    ", 1, "C");
            case Read::DataSet: return ops_.retrieveDataSet(i, e, "TLIB    ", 1, "D");
            case Read::Nested: {
                PackageHandle* nested = nullptr;
                return ops_.openNestedPackage(i, e, &nested);   // closed with its package
            }
            case Read::Reference: {
                uint32_t kind = 0;
                char* text = nullptr;
                st = ops_.retrieveReference(i, e, &kind, &text);
                // The text comes from the allocator given to the module at instantiation and has
                // to go back to it, with its size including the closing zero.
                if (text) control()->hostAllocator->free(control()->hostAllocator, text, std::strlen(text) + 1, 0);
                return st;
            }
        }
        // The handle is tested, not the status: a read refused for its version leaves it null, and
        // then the reader's close may not have been filled in.
        if (handle) reader.close(handle);
        return st;
    }

    // Writes a description of the archive as JSON and has the Python script build the file from
    // it. The strings are inserted without escaping, so the caller must pass text already in JSON
    // form, as Body::json is.
    std::string archive(const std::string& name, const std::string& properties, const std::string& member,
                        const std::string& json) {
        std::string path = dir_ + "/" + name + ".qpk", spec = dir_ + "/" + name + ".json";
        // The stream is a temporary that is closed at the end of this statement, so the
        // description is complete on disk before the script reads it.
        std::ofstream(spec) << "{\"metadata\":{\"version\":2,\"comment\":\"__type__=meta\"},\"members\":[{\"name\":\""
                            << member << "\",\"comment\":\"" << properties << "\",\"text\":\"" << json
                            << "\"}]}";
        shelltest::Outcome made =
            shelltest::run("/usr/bin/python3 " QEL_SOURCE_DIR "/tests/zipget/make_archive.py " + path + " " + spec);
        EXPECT_EQ(made.rc, 0) << made.out;
        return path;
    }
    // Builds the body of a PROPPATCH request with a separate set element for each property. The
    // names belong to the package namespace bound to q, not to DAV: itself.
    static std::string properties(const std::vector<std::pair<std::string, std::string>>& props) {
        std::string sets;
        for (const auto& [name, value] : props)
            sets += "<D:set><D:prop><q:" + name + ">" + value + "</q:" + name + "></D:prop></D:set>";
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate xmlns:D=\"DAV:\" "
               "xmlns:q=\"http://qel.example.org/ns/package/1\">" + sets + "</D:propertyupdate>";
    }
    void davCall(const std::string& method, const std::string& url, const std::string& body) {
        std::ofstream(dir_ + "/body") << body;
        // curl throws the response away and prints only the status code, so the output is three
        // digits and any code from 200 to 299 passes. The body goes through a file that every call
        // overwrites.
        shelltest::Outcome r = shelltest::run("curl -s -o /dev/null -w '%{http_code}' -X " + method +
                                              " --data-binary @" + dir_ + "/body " + shelltest::quoteShell(url));
        EXPECT_TRUE(r.out.size() == 3 && r.out[0] == '2') << method << " " << url << ": " << r.out;
    }
    // The columns have to be in the list before items can carry values for them, so this runs
    // once, right after the peer has started.
    void seedColumns() {
        std::string fields;
        int id = 0;
        for (const char* column : {"QELposition", "QELtype", "QELversion", "QELsubType", "QELobservations"})
            fields += "<Method ID='" + std::to_string(++id) + "'><Field Type='Text' Name='" + column +
                      "' DisplayName='" + column + "'/></Method>";
        site->soap("Webs.asmx", "UpdateColumns", "<newFields><Fields>" + fields + "</Fields></newFields>");
    }
    void newFolder(const std::string& path, const std::vector<std::pair<std::string, std::string>>& columns) {
        std::string fields;
        for (const auto& [column, value] : columns) fields += "<Field Name='" + column + "'>" + value + "</Field>";
        // A folder is a list item with FSObjType 1. Its BaseName takes a path, which is how a
        // nested package ends up inside the outer folder.
        site->soap("Lists.asmx", "UpdateListItems",
                   "<listName>Documents</listName><updates><Batch OnError='Continue'><Method ID='1' Cmd='New'>"
                   "<Field Name='FSObjType'>1</Field><Field Name='BaseName'>" + path + "</Field>" + fields +
                       "</Method></Batch></updates>");
    }

    std::string dir_;
    HostModule* module_ = nullptr;
    RetrieveOps ops_{};
};
peers::Apache* EntryVersions::apache = nullptr;
std::unique_ptr<peers::SharePointPeer> EntryVersions::site;

TEST_P(EntryVersions, EachReadAtItsLimit) {
    if (GetParam() == kWebDav) ASSERT_NE(apache, nullptr) << "apache did not start";
    if (GetParam() == kSharePoint) ASSERT_NE(site, nullptr) << "the SharePoint peer did not start";
    int n = 0;
    for (const Case& c : kCases) {
        // Counted before the reader check, so a case has the same number for every reader. The
        // package name joins it with the version, as in v1-15 and v1-16, which keeps the two
        // versions apart on a shared peer.
        ++n;
        if (!(c.readers & GetParam())) continue;
        for (int32_t version : {c.highest, c.highest + 1}) {
            SCOPED_TRACE(std::string(c.what) + " of version " + std::to_string(version));
            const std::string name = "v" + std::to_string(n) + "-" + std::to_string(version);
            std::string where = store(c, version, name);
            PackageHandle* p = nullptr;
            StatusCode st = open(where, &p);
            // The archive reads a reference with its package: a newer one fails the open itself.
            if (st == 0) {
                ASSERT_NE(p->entries, nullptr);
                EXPECT_EQ(p->entries->next, nullptr);
                EXPECT_EQ(p->entries->kind, c.kind);
                EXPECT_EQ(p->entries->version, version);
                // The read's status replaces that of the open, so the check below sees the version
                // error from whichever step raised it.
                st = read(c.read, p->entries);
                // The entry belongs to the package, so the package is closed only after the read.
                EXPECT_EQ(ops_.closePackage(ops_.instance, p, nullptr, nullptr), 0u);
            }
            // Only the version error is compared. At the limit any other status is accepted,
            // because a body of one letter is no real data set or catalog and its read may fail
            // later for that reason. One version higher, exactly this error must come.
            EXPECT_EQ(statusIs(st, PUB_E_ENTRY_VERSION), version > c.highest) << std::hex << st;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, EntryVersions, ::testing::Values(kArchive, kWebDav, kSharePoint),
                         [](const ::testing::TestParamInfo<Reader>& i) {
                             // These names become part of the test names, where googletest allows
                             // only letters, digits and underscores.
                             return std::string(i.param == kArchive ? "Archive" : i.param == kWebDav ? "WebDav"
                                                                                                     : "SharePoint");
                         });

}  // namespace
