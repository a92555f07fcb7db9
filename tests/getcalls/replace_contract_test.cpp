// What a second publish to a place that holds a package does, the same over every transport that
// can replace one (the archive, WebDAV on Apache and on lighttpd, the SharePoint test peer):
// without IF_EXISTS the new package takes the old one's place whole; IF_EXISTS=NOREPLACE
// writes nothing and does not say success; IF_EXISTS=UPDATE adds to what is there. What a reader
// then gets is checked by reading the package back, not by the server's files.
// The queue has no place to replace (every publish is a package of its own) and no IF_EXISTS.
#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include "common/contract/publish_records.h"
#include "common/contract/retrieval_session.h"
#include "host/core/host_services_impl.h"
#include "host/publish/parsed_location.h"
#include "host/publish/publish_routine.h"
#include "tests/getcalls/call_support.h"
#include "tests/msgqueue/queue_test_support.h"
#include "tests/peers/lighttpd_server.h"
#include "tests/peers/sharepoint_peer.h"

using namespace calltest;
namespace fs = std::filesystem;
namespace pub = qelhost::publish;

namespace {

struct Transport {
    const char* name;
    bool ifExists;   // the transport takes IF_EXISTS
};
void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

const Transport kTransports[] = {
    {"ARCHIVE", false}, {"WEBDAV_APACHE", true}, {"WEBDAV_LIGHTTPD", true}, {"SHAREPOINT", true}};

class ReplaceContract : public qtest::QueueTest, public ::testing::WithParamInterface<Transport> {
protected:
    static peers::Apache* apache;
    static std::unique_ptr<peers::Lighttpd> lighttpd;
    static std::unique_ptr<peers::SharePointPeer> site;
    // The peers are started on first need (ctest runs one transport per process).
    static bool peerUp(const std::string& transport) {
        static bool tried[3] = {};
        if (transport == "WEBDAV_APACHE") {
            if (!std::exchange(tried[0], true)) peers::startPeer(apache);
            return apache != nullptr;
        }
        if (transport == "WEBDAV_LIGHTTPD") {
            if (!std::exchange(tried[1], true)) {
                lighttpd = std::make_unique<peers::Lighttpd>();
                if (!lighttpd->start()) lighttpd.reset();
            }
            return lighttpd != nullptr;
        }
        if (transport == "SHAREPOINT") {
            if (!std::exchange(tried[2], true)) {
                site = std::make_unique<peers::SharePointPeer>();
                if (!site->start()) site.reset();
            }
            return site != nullptr;
        }
        return true;
    }
    static void TearDownTestSuite() {
        peers::stopPeer(apache);
        lighttpd.reset();
        site.reset();
    }
    void SetUp() override {
        QueueTest::SetUp();
        useBackend(qtest::Backend::Store);   // the host as the other call tests have it; no broker
        ::alarm(120);   // a publish or read that hangs ends the program, not the whole run
        fs::create_directories(fs::path(dir_) / "in");
        for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
            std::ofstream(fs::path(dir_) / "in" / name) << name << "\n";
        fs::create_directories(fs::path(dir_) / "arc");
        place_ = qtest::uniqueName("contract");
    }
    void TearDown() override {
        ::alarm(0);
        QueueTest::TearDown();
    }

    pub::PackageSpec package(std::initializer_list<const char*> names) {
        pub::PackageSpec p;
        for (const char* name : names) {
            pub::EntrySpec e;
            e.kind = ENTRY_TEXT_FILE;
            e.path = (fs::path(dir_) / "in" / name).string();
            p.entries.push_back(e);
        }
        return p;
    }
    std::string davUrl() const {
        const std::string path = "/dav/" + place_;
        return GetParam().name == std::string("WEBDAV_APACHE") ? apache->url(path) : lighttpd->url(path);
    }
    // Publishes to the test's one place; ifExists empty: not given.
    StatusCode publish(const pub::PackageSpec& p, const std::string& ifExists, std::string* message) {
        const std::string transport = GetParam().name;
        pub::PublishSpec spec;
        if (transport == "ARCHIVE") {
            spec.options = {{"ARCHIVE_PATH", (fs::path(dir_) / "arc").string()}, {"ARCHIVE_NAME", place_}};
        } else if (transport == "SHAREPOINT") {
            spec.to = "SHAREPOINT";
            spec.options = {{"SITE_URL", site->siteUrl()}, {"LIST_NAME", "Documents"},
                            {"COLLECTION_FOLDER", place_}, {"HTTP_USER", site->user},
                            {"HTTP_PASSWORD", site->password}, {"INITIALIZE_SITE", ""}};
        } else {
            spec.to = "WEBDAV";
            spec.options = {{"COLLECTION_URL", davUrl()}};
        }
        if (!ifExists.empty()) spec.options.push_back({"IF_EXISTS", ifExists});
        pub::PublishOutcome out;
        StatusCode st = pub::publishPackage(host(), p, spec, &out);
        *message = out.failedStep + " " + out.message;
        return st;
    }
    // The number of entries a reader finds at the place, or -1 when it finds no package.
    double entriesRead() {
        const std::string transport = GetParam().name;
        Call c;
        if (transport == "ARCHIVE") {
            c.n().c("FROM_ARCHIVE").c((fs::path(dir_) / "arc" / (place_ + ".qpk")).string(), 1024).n().n();
        } else if (transport == "SHAREPOINT") {
            c.n().c("FROM_SHAREPOINT").c(site->siteUrl(), 1024).n().n();
            c.c("LIST_NAME,COLLECTION_FOLDER,HTTP_USER,HTTP_PASSWORD");
            for (const std::string& v : {std::string("Documents"), place_, site->user, site->password}) c.c(v);
        } else {
            c.n().c("FROM_WEBDAV").c(davUrl(), 1024).n().n();
        }
        EXPECT_EQ(c.run("RETRIEVE_PACKAGE"), 0u);
        if (c.status(5) != 0) return -1;
        return entriesOfLast();
    }
    // The text file entries of the package the session retrieved last.
    int entriesOfLast() {
        void* block = nullptr;
        hostsvc::vxNameGet(host().session(), kNameScopeOwn, "_GCB_ZOVA", 9, &block, 0);
        auto* session = static_cast<RetrievalSession*>(block);
        RetrievedPackage* last = session ? session->packages : nullptr;
        while (last && last->next) last = last->next;
        int n = 0;
        for (PackageEntry* e = last && last->first ? last->first->entries : nullptr; e; e = e->next)
            n += e->kind == ENTRY_TEXT_FILE;
        return n;
    }

    std::string place_;
};
peers::Apache* ReplaceContract::apache = nullptr;
std::unique_ptr<peers::Lighttpd> ReplaceContract::lighttpd;
std::unique_ptr<peers::SharePointPeer> ReplaceContract::site;

}  // namespace

TEST_P(ReplaceContract, ReplaceNoReplaceAndUpdate) {
    ASSERT_TRUE(peerUp(GetParam().name)) << GetParam().name << " did not start";
    std::string message;
    ASSERT_EQ(publish(package({"a.txt"}), "", &message), 0u) << message;
    ASSERT_EQ(entriesRead(), 1) << qelhost::callrt::lastMessage();

    // Without IF_EXISTS the new package replaces the old one whole: nothing of the old stays.
    ASSERT_EQ(publish(package({"b.txt", "c.txt"}), "", &message), 0u) << message;
    EXPECT_EQ(entriesRead(), 2) << qelhost::callrt::lastMessage();
    if (!GetParam().ifExists) return;

    // NOREPLACE: not success, and the package a reader gets is the one that was there.
    StatusCode st = publish(package({"a.txt", "b.txt", "c.txt", "d.txt"}), "NOREPLACE", &message);
    EXPECT_NE(st, 0u) << message;
    EXPECT_EQ(entriesRead(), 2) << qelhost::callrt::lastMessage();

    // UPDATE: the new entries join the ones there.
    ASSERT_EQ(publish(package({"d.txt"}), "UPDATE", &message), 0u) << message;
    EXPECT_EQ(entriesRead(), 3) << qelhost::callrt::lastMessage();
}

INSTANTIATE_TEST_SUITE_P(Transports, ReplaceContract, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });
