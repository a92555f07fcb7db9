// Destination options stored by siteput's setOption, read back from the destination record.
#include <gtest/gtest.h>
#include <string>
#include "siteput/siteput_internal.h"
#include "tests/support/host_fixture.h"

// Options are set one by one through the setOption entry of a PublishOps table, and the
// SiteDestination they fill is then read field by field. siteputInstantiate fills the table, the
// first set call starts a record in the null dest, and later calls add to it. The record goes back
// through freeDestination before terminate ends the instance.
StatusCode siteputInstantiate(HostAllocator* allocator, void* operations, void*, void*);

namespace {

class SiteOptionsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(siteputInstantiate(control()->hostAllocator, &ops, nullptr, nullptr), 0u);
    }
    void TearDown() override {
        // dest stays null in a test that sets no option. The record is freed through the instance,
        // so this comes before terminate.
        if (dest) ops.freeDestination(ops.instance, nullptr, dest);
        ops.terminate(ops.instance);
        HostTest::TearDown();
    }
    StatusCode set(const std::string& name, const std::string& value) {
        return ops.setOption(ops.instance, &dest, name.data(), static_cast<int32_t>(name.size()), value.data(),
                             static_cast<int32_t>(value.size()));
    }
    SiteDestination* d() { return static_cast<SiteDestination*>(dest); }
    // A null pointer reads as <null>, so an unset field differs from one set to an empty string.
    static std::string text(const SiteText& t) { return t.text ? std::string(t.text, static_cast<size_t>(t.length)) : "<null>"; }

    PublishOps ops{};
    void* dest = nullptr;
};

// Seen from the end, the first separator met decides: a@b\c gives user c in domain a@b, a\b@c
// gives user a\b in domain c. A separator in first place splits nothing. The cases share one
// record, so @jo after a\b@c must also clear domain c.
TEST_F(SiteOptionsTest, UserAndDomainSplitFromTheEnd) {
    struct Case {
        const char* value;
        const char* user;
        const char* domain;
    } cases[] = {{"DOM\\jo", "jo", "DOM"}, {"jo@dom.example", "jo", "dom.example"}, {"a@b\\c", "c", "a@b"},
                 {"a\\b@c", "a\\b", "c"}, {"@jo", "@jo", "<null>"}, {"\\jo", "\\jo", "<null>"}, {"plain", "plain", "<null>"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(set("HTTP_USER", c.value), 0u);
        EXPECT_EQ(text(d()->user), c.user);
        EXPECT_EQ(text(d()->domain), c.domain);
    }
}

TEST_F(SiteOptionsTest, FoldersUrlsAndViewerTargets) {
    ASSERT_EQ(set("COLLECTION_FOLDER", "a/b/"), 0u);
    EXPECT_EQ(text(d()->collectionFolder), "a/b");
    EXPECT_EQ(text(d()->collectionName), "b");
    ASSERT_EQ(set("SITE_URL", "https://host/sites/x/"), 0u);
    EXPECT_EQ(text(d()->siteUrl), "https://host/sites/x");
    ASSERT_EQ(set("IF_EXISTS", "update"), 0u);
    EXPECT_TRUE(d()->ifExistsGiven && d()->ifExistsUpdate && !d()->ifExistsAny);
    // TARGET_VIEW_NAME before VIEWER_NAME is kept; after it, it replaces "index.html".
    ASSERT_EQ(set("TARGET_VIEW_NAME", "first.html"), 0u);
    ASSERT_EQ(set("VIEWER_NAME", " FILENAME : /tmp/v.html "), 0u);
    EXPECT_EQ(text(d()->targetName), "first.html");
    EXPECT_EQ(text(d()->viewer), "/tmp/v.html");
    ASSERT_EQ(set("FILE_ISA", "4096"), 0u);
    EXPECT_EQ(d()->fileIsa, 4096);

    void* other = nullptr;
    // Leaves dest null, so the next set starts a second record without the first one's target
    // name; the first is freed by hand below.
    std::swap(other, dest);
    ASSERT_EQ(set("VIEWER_NAME", "FILEREF:tmpl"), 0u);
    EXPECT_EQ(text(d()->targetName), "index.html");
    ASSERT_EQ(set("TARGET_VIEWER_NAME", "later.html"), 0u);
    EXPECT_EQ(text(d()->targetName), "later.html");
    ASSERT_EQ(set("LIST_NAME", "Docs"), 0u);
    // The URL after LIST_NAME conflicts, and its parts are stored all the same.
    EXPECT_EQ(set("COLLECTION_URL", "http://h/sites/s/Shared%20Documents/pkg/"), PUB_E_OPTION_CONFLICT);
    EXPECT_EQ(text(d()->listName), "Shared Documents");
    EXPECT_EQ(text(d()->collectionFolder), "pkg");
    EXPECT_EQ(text(d()->siteUrl), "http://h/sites/s");
    ops.freeDestination(ops.instance, nullptr, other);
}

TEST_F(SiteOptionsTest, OpenLocationRefusesAParsedLocation) {
    void* out = nullptr;
    int parsed = 0;
    EXPECT_EQ(ops.openLocation(ops.instance, &out, "http://x", 8, &parsed), VX_E_NOT_SUPPORTED);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
