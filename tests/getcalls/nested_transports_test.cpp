// RETRIEVE_NESTED twice on one entry over every real transport (the archive, Apache WebDAV, the
// SharePoint test peer, a folder's archive document on it, the queue store): each open is a
// package of its own whose entries are found by their ids; ids nobody holds, package ids and
// ids of a closed session end as not found instead of spinning; the session end frees both opens.
#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include "common/status.h"
#include "common/contract/publish_records.h"
#include "common/contract/retrieval_session.h"
#include "host/core/host_services_impl.h"
#include "host/publish/parsed_location.h"
#include "host/publish/publish_routine.h"
#include "tests/getcalls/call_support.h"
#include "tests/msgqueue/queue_test_support.h"
#include "tests/peers/sharepoint_peer.h"

using namespace calltest;
namespace fs = std::filesystem;
namespace pub = qelhost::publish;

namespace {

// Where a test published its package, and how RETRIEVE_PACKAGE names it.
struct Retrieval {
    std::string from, location;
    std::vector<std::pair<std::string, std::string>> options;
};

size_t filesIn(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        n += it->is_regular_file();
    return n;
}

class NestedOverTransports : public qtest::QueueTest, public ::testing::WithParamInterface<const char*> {
protected:
    static peers::Apache* apache;
    static std::unique_ptr<peers::SharePointPeer> site;
    // The peers are started on first need (ctest runs one transport per process).
    static bool apacheUp() {
        static bool tried = false;
        if (!std::exchange(tried, true)) peers::startPeer(apache);
        return apache != nullptr;
    }
    static bool siteUp() {
        static bool tried = false;
        if (!std::exchange(tried, true)) {
            site = std::make_unique<peers::SharePointPeer>();
            if (!site->start()) site.reset();
        }
        return site != nullptr;
    }
    static void TearDownTestSuite() {
        peers::stopPeer(apache);
        site.reset();
    }
    void SetUp() override {
        QueueTest::SetUp();
        useBackend(qtest::Backend::Store);
        ::alarm(120);   // a search that spins ends the program, not the whole run
        fs::create_directories(fs::path(dir_) / "in");
        std::ofstream(fs::path(dir_) / "in" / "outer.txt") << "outer\n";
        std::ofstream(fs::path(dir_) / "in" / "inner.txt") << "inner\n";
    }
    void TearDown() override {
        ::alarm(0);
        QueueTest::TearDown();
    }

    pub::EntrySpec textFile(const std::string& name) {
        pub::EntrySpec e;
        e.kind = ENTRY_TEXT_FILE;
        e.path = (fs::path(dir_) / "in" / name).string();
        return e;
    }
    // A text file and a nested package holding another.
    pub::PackageSpec package() {
        pub::PackageSpec p;
        p.description = "outer";
        pub::EntrySpec nested;
        nested.kind = ENTRY_PACKAGE;
        nested.nestedName = "inner";
        nested.nested = std::make_shared<pub::PackageSpec>();
        nested.nested->description = "inner";
        nested.nested->entries.push_back(textFile("inner.txt"));
        p.entries = {textFile("outer.txt"), nested};
        return p;
    }
    StatusCode publish(pub::PublishSpec spec, const pub::PackageSpec& p) {
        pub::PublishOutcome out;
        StatusCode st = pub::publishPackage(host(), p, spec, &out);
        EXPECT_EQ(st, 0u) << spec.to << ": " << out.failedStep << " " << out.message;
        return st;
    }
    pub::OptionList siteOptions(const std::string& folder) {
        return {{"SITE_URL", site->siteUrl()},     {"LIST_NAME", "Documents"},
                {"COLLECTION_FOLDER", folder},     {"HTTP_USER", site->user},
                {"HTTP_PASSWORD", site->password}, {"INITIALIZE_SITE", ""}};
    }

    // Publishes the package over the test's transport.
    Retrieval publishOver(const std::string& transport) {
        pub::PublishSpec spec;
        if (transport == "ARCHIVE") {
            fs::create_directories(fs::path(dir_) / "arc");
            spec.options = {{"ARCHIVE_PATH", (fs::path(dir_) / "arc").string()}, {"ARCHIVE_NAME", "pkg"}};
            publish(spec, package());
            return {"FROM_ARCHIVE", (fs::path(dir_) / "arc" / "pkg.qpk").string(), {}};
        }
        if (transport == "WEBDAV") {
            std::string url = apache->url("/dav/" + qtest::uniqueName("nested"));
            spec.to = "WEBDAV";
            pub::DestinationSpec d;
            d.location = url;
            d.parsed = pub::webDavLocationItems(url);
            spec.destinations = {d};
            publish(spec, package());
            return {"FROM_WEBDAV", url, {}};
        }
        Retrieval fromSite{"FROM_SHAREPOINT", site ? site->siteUrl() : "", {}};
        auto siteRetrieval = [&](const std::string& folder) {
            fromSite.options = {{"LIST_NAME", "Documents"},
                                {"COLLECTION_FOLDER", folder},
                                {"HTTP_USER", site->user},
                                {"HTTP_PASSWORD", site->password}};
            return fromSite;
        };
        if (transport == "SHAREPOINT") {
            std::string folder = qtest::uniqueName("nested");
            spec.to = "SHAREPOINT";
            spec.options = siteOptions(folder);
            publish(spec, package());
            return siteRetrieval(folder);
        }
        std::string path = newQueue();
        spec.to = "QUEUE";
        pub::DestinationSpec d;
        d.location = "mqseries://" + path;
        spec.destinations = {d};
        publish(spec, package());
        return {"FROM_QUEUE", "mqseries://" + path, {}};
    }

    Call retrieve(const Retrieval& r) {
        Call c;
        c.n().c(r.from).c(r.location, 1024).n().n();
        if (!r.options.empty()) {
            std::string names;
            for (const auto& [name, value] : r.options) names += (names.empty() ? "" : ",") + name;
            c.c(names);
            for (const auto& o : r.options) c.c(o.second);
        }
        EXPECT_EQ(c.run("RETRIEVE_PACKAGE"), 0u);
        EXPECT_EQ(c.status(5), 0u) << qelhost::callrt::lastMessage();
        return c;
    }
    Call nested(double id) {
        Call c;
        c.n(id).n().n().c("", 200).n().c("", 200).n();
        EXPECT_EQ(c.run("RETRIEVE_NESTED"), 0u);
        return c;
    }
    StatusCode file(double id, const fs::path& target) {
        Call f;
        f.n(id).c("FILENAME:" + target.string(), 1024).n();
        EXPECT_EQ(f.run("RETRIEVE_FILE"), 0u);
        return f.status(3);
    }
    RetrievalSession* session() {
        void* block = nullptr;
        hostsvc::vxNameGet(host().session(), kNameScopeOwn, "_GCB_ZOVA", 9, &block, 0);
        return static_cast<RetrievalSession*>(block);
    }
    // The id of the first entry of that kind on the first retrieval's search chain.
    double entryOfKind(int32_t kind) {
        for (PackageHandle* p = session()->packages->first; p; p = p->sessionNext)
            for (PackageEntry* e = p->entries; e; e = e->next)
                if (e->kind == kind) return e->id;
        return 0;
    }
    // The text file entry of a package on the first retrieval's search chain.
    double textFileOf(double packageId) {
        for (PackageHandle* p = session()->packages->first; p; p = p->sessionNext)
            if (p->id == static_cast<int32_t>(packageId))
                for (PackageEntry* e = p->entries; e; e = e->next)
                    if (e->kind == ENTRY_TEXT_FILE) return e->id;
        return 0;
    }
};
peers::Apache* NestedOverTransports::apache = nullptr;
std::unique_ptr<peers::SharePointPeer> NestedOverTransports::site;

TEST_P(NestedOverTransports, TwiceOpenedEntryGivesTwoPackagesAndEveryIdIsAnswered) {
    const std::string transport = GetParam();
    if (transport == "WEBDAV") ASSERT_TRUE(apacheUp()) << "apache did not start";
    if (transport.rfind("SHAREPOINT", 0) == 0) ASSERT_TRUE(siteUp()) << "the SharePoint peer did not start";
    Retrieval r = publishOver(transport);
    ASSERT_FALSE(HasFailure());
    const size_t workFiles = filesIn(host().workDir());
    Call p = retrieve(r);
    ASSERT_EQ(p.num(1), 1.0);
    const double entry = entryOfKind(ENTRY_PACKAGE);
    const double outer = entryOfKind(ENTRY_TEXT_FILE);
    ASSERT_GT(entry, 0);

    Call a = nested(entry), b = nested(entry);
    ASSERT_EQ(a.status(7), 0u) << qelhost::callrt::lastMessage();
    ASSERT_EQ(b.status(7), 0u) << qelhost::callrt::lastMessage();
    EXPECT_NE(a.num(2), b.num(2));
    EXPECT_EQ(a.str(4), b.str(4));
    int chain = 0;
    for (PackageHandle* q = session()->packages->first; q && chain < 100; q = q->sessionNext) ++chain;
    EXPECT_EQ(chain, 3);   // the package and both opens, each once

    // Both opens' entries come back whole, by their own ids.
    for (double id : {textFileOf(a.num(2)), textFileOf(b.num(2))}) {
        ASSERT_GT(id, 0);
        fs::path out = fs::path(dir_) / ("entry" + std::to_string(static_cast<int>(id)));
        EXPECT_EQ(file(id, out), 0u) << id << " " << qelhost::callrt::lastMessage();
        EXPECT_EQ(readFile(out), "inner\n") << id;
    }
    // Ids nobody holds: each call returns, with its status.
    for (double id : {9999.0, a.num(2), b.num(2) + 100, missing()})
        EXPECT_EQ(file(id, fs::path(dir_) / "none"), PUB_E_ENTRY_NOT_FOUND) << id;
    Call unknown = nested(9999);
    EXPECT_EQ(unknown.status(7), PUB_E_ENTRY_NOT_FOUND);

    // After the session's close, its ids are stale: no package; then a new session whose ids
    // start again knows none of the old ones beyond its own.
    const double stale = textFileOf(b.num(2));
    retCleanupSession();
    // Both opens went with the session (an archive document's open leaves a work file until then).
    EXPECT_EQ(filesIn(host().workDir()), workFiles);
    EXPECT_EQ(file(outer, fs::path(dir_) / "none"), PUB_E_NO_PACKAGE);
    Call again = retrieve(r);
    EXPECT_EQ(again.num(1), 1.0);
    EXPECT_EQ(file(stale, fs::path(dir_) / "none"), PUB_E_ENTRY_NOT_FOUND);
    EXPECT_EQ(file(outer, fs::path(dir_) / "outer.txt"), 0u) << qelhost::callrt::lastMessage();
    EXPECT_EQ(readFile(fs::path(dir_) / "outer.txt"), "outer\n");
    EXPECT_EQ(nested(entry).status(7), 0u);
    // The session end (the fixture's) frees both opens of every transport: the host reports
    // any block left over.
}

INSTANTIATE_TEST_SUITE_P(Transports, NestedOverTransports,
                         ::testing::Values("ARCHIVE", "WEBDAV", "SHAREPOINT", "QUEUE"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
