// Several destinations in one publish, driven in process so that the request's destination
// word can be set (qelhost never sets it for this transport): with it a failed destination is
// reported and passed over, and a publish that no destination took fails; without it the
// first failure ends the walk.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "common/pub_alloc.h"
#include "siteput/siteput_internal.h"
#include "common/status.h"
#include "tests/peers/sharepoint_peer.h"
#include "tests/support/host_fixture.h"

// Runs publishes against a SharePoint peer started for each test and checks both the status
// returned and what the peer stored. The fixture instantiates the transport into an operations
// table, prepares the site with an entryless publish, then sends a package holding one URL
// reference. Destination records are built through the transport's own option setter, linked into
// a list, and kept until teardown. One table of cases varies the destinations and the destination
// word over the same peer.
StatusCode siteputInstantiate(HostAllocator* allocator, void* operations, void*, void*);

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

class SiteDestinations : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_TRUE(peer.start());
        ASSERT_EQ(siteputInstantiate(control()->hostAllocator, &ops, nullptr, nullptr), 0u);
        reference.kind = ENTRY_REFERENCE;
        reference.reference.referenceKind = REFERENCE_URL;
        reference.reference.text = const_cast<char*>("http://example.org/r");
        reference.reference.textLength = 20;
        reference.package = &package;
        package.firstEntry = &reference;
        // Site columns and content types first (a package without entries sends nothing else).
        Options setUp = good("unused");
        setUp.push_back({"INITIALIZE_SITE", ""});
        PublishPackage empty{};
        PublishRequest r{};
        r.allocator = control()->requestAllocator;
        r.package = &empty;
        r.optionRecord = chain({setUp});
        ASSERT_EQ(ops.publish(ops.instance, &r), 0u);
    }
    void TearDown() override {
        // Records are freed one by one from this list, not by walking their links, and before
        // terminate, because the call needs the instance.
        for (void* d : made) ops.freeDestination(ops.instance, nullptr, d);
        if (package.name) pubFree(control()->requestAllocator, package.name, package.nameLength, 0);
        ops.terminate(ops.instance);
        HostTest::TearDown();
    }
    Options good(const std::string& folder) {
        return {{"SITE_URL", peer.siteUrl()}, {"LIST_NAME", "Documents"}, {"COLLECTION_FOLDER", folder},
                {"HTTP_USER", peer.user}, {"HTTP_PASSWORD", peer.password}};
    }
    // The destination records, chained as the host chains them.
    void* chain(const std::vector<Options>& destinations) {
        // Each record starts as a null pointer that the first setOption call fills in and later
        // calls extend. Linking goes through DestinationHead, so the list keeps the order of the
        // vector, and an empty vector gives null.
        void* first = nullptr;
        DestinationHead* last = nullptr;
        for (const Options& o : destinations) {
            void* d = nullptr;
            for (const auto& [name, value] : o)
                EXPECT_EQ(ops.setOption(ops.instance, &d, name.data(), static_cast<int32_t>(name.size()), value.data(),
                                        static_cast<int32_t>(value.size())), 0u) << name;
            made.push_back(d);
            if (last) last->next = d;
            else first = d;
            last = static_cast<DestinationHead*>(d);
        }
        return first;
    }
    StatusCode publish(void* first, bool withDestinationWord) {
        PublishRequest r{};
        r.allocator = control()->requestAllocator;
        r.package = &package;
        r.optionRecord = first;
        // The word is the same pointer as the option record, or null; nothing else differs between
        // the two modes. Messages are cleared next so that notes() covers this publish alone.
        r.destinations = withDestinationWord ? first : nullptr;
        host().clearIssuedMessages();
        return ops.publish(ops.instance, &r);
    }
    // Counts stored items under the folder whose path continues with "/qel" and ends in ".ref".
    // The peer keeps its items from case to case, so each case needs a folder name of its own.
    int references(const std::string& folder) {
        return std::stoi(peer.query("print(sum(1 for i in d['items'] if '/" + folder +
                                    "/qel' in i['ref'] and i['ref'].endswith('.ref')))"));
    }
    std::string notes() {
        std::string all;
        for (const auto& m : host().issuedMessages()) all += m + "\n";
        return all;
    }

    peers::SharePointPeer peer;
    PublishOps ops{};
    std::vector<void*> made;
    PublishPackage package{};
    PublishEntry reference{};
};

TEST_F(SiteDestinations, FailedDestinationsArePassedOverOnlyWithTheDestinationWord) {
    Options noList = good("a");
    // Index 1 is LIST_NAME in the order good() returns, and the password is last; reordering that
    // list would break both failing destinations.
    noList.erase(noList.begin() + 1);
    Options wrongPassword = good("b");
    wrongPassword.back().second = "wrong";
    struct Case {
        const char* what;
        std::vector<Options> destinations;
        bool word;
        StatusCode expected;
        std::vector<std::string> stored;   // folders that got the package
        int failureNotes;
    } cases[] = {
        {"without the word the first failure ends the walk", {noList, good("c1")}, false, PUB_E_NO_LIST, {}, 0},
        {"with the word a failure is passed over", {noList, good("c2")}, true, 0, {"c2"}, 1},
        {"every destination failed", {noList, wrongPassword}, true, PUB_E_DESTINATIONS_FAILED_SITE, {}, 2},
        {"the last one failed after one took it", {good("c3"), wrongPassword}, true, 0, {"c3"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* first = chain(c.destinations);
        EXPECT_EQ(publish(first, c.word), c.expected) << notes();
        for (const std::string& folder : c.stored) EXPECT_EQ(references(folder), 1) << folder;
        std::string issued = notes();
        int found = 0;
        // Stepping one past each match lets the search find the next, so two failed destinations
        // give a count of 2.
        for (size_t at = 0; (at = issued.find("could not be published to " + peer.siteUrl(), at)) != std::string::npos; ++at)
            ++found;
        EXPECT_EQ(found, c.failureNotes) << issued;
    }
    // c1 stood behind the failing destination in the case without the word, so nothing may have
    // reached it.
    EXPECT_EQ(references("c1"), 0);
}

}  // namespace
