// The davget instance in process: locations get a slash unless they end in one or name an
// archive, options by name in any case, the reserved namespace prefix, terminate.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "davget/davget_ops.h"
#include "davget/davget_options.h"
#include "tests/support/host_fixture.h"
#include "tests/support/option_samples.h"

namespace {

// Drives davget in the test process through the function table that davgetInstantiate fills in.
// SetUp creates one instance per test, and the tests call through ops, passing ops.instance back
// each time. Options build up behind a void pointer that starts null, while openLocation hands out
// a separate location record. TearDown terminates the instance before the host fixture beneath it
// goes down.
class DavgetInstanceTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(davgetInstantiate(control()->hostAllocator, &ops, nullptr, nullptr), 0u);
        inst = static_cast<DavgetInstance*>(ops.instance);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp; inst is then still null
        // and ops.terminate may never have been filled in.
        if (inst) {
            EXPECT_EQ(ops.terminate(ops.instance), 0u);
        }
        HostTest::TearDown();
    }
    // The first call on a null *options creates the record, and later calls add to that same one.
    StatusCode set(void** options, const std::string& name, const std::string& value) {
        return ops.setOption(ops.instance, options, name.data(), static_cast<int32_t>(name.size()), value.data(),
                             static_cast<int32_t>(value.size()));
    }
    RetrieveOps ops{};
    DavgetInstance* inst = nullptr;
};

TEST_F(DavgetInstanceTest, LocationsGetTheirSlash) {
    struct Case {
        const char* given;
        // The last row has no dot before qpk, so it counts as a folder and gets the slash; the
        // extension itself matches in either case.
        const char* url;
    } cases[] = {{"http://h/p", "http://h/p/"},
                 {"http://h/p/", "http://h/p/"},
                 {"http://h/a.QPK", "http://h/a.QPK"},
                 {"http://h/a.qpk", "http://h/a.qpk"},
                 {"http://h/qpk", "http://h/qpk/"}};
    for (const Case& c : cases) {
        void* loc = nullptr;
        ASSERT_EQ(ops.openLocation(ops.instance, &loc, c.given, static_cast<int32_t>(std::strlen(c.given))), 0u) << c.given;
        auto* l = static_cast<DavLocation*>(loc);
        EXPECT_EQ(std::string(l->url, static_cast<size_t>(l->urlLength)), c.url);
        // The URL is counted and also NUL-terminated, with the terminator outside urlLength.
        EXPECT_EQ(l->url[l->urlLength], '\0');
        davgetFreeLocation(inst, l);
    }
    void* loc = nullptr;
    EXPECT_EQ(ops.openLocation(ops.instance, &loc, "http://[bad", 11), VX_E_URI_PARSE);
    EXPECT_EQ(loc, nullptr);
}

TEST_F(DavgetInstanceTest, OptionsByNameInAnyCase) {
    void* options = nullptr;
    EXPECT_EQ(set(&options, "debug", "no"), 0u);
    auto* o = static_cast<DavOptions*>(options);
    // Giving the option is what turns it on: even the value "no" leaves debug at 1.
    EXPECT_EQ(o->debug, 1);
    EXPECT_EQ(set(&options, "NAMESPACE", "x"), VX_E_NOT_SUPPORTED);
    EXPECT_EQ(set(&options, "HTTP_USER", "first"), 0u);
    EXPECT_EQ(set(&options, "Http_User", "second"), 0u);
    // A repeated option replaces the earlier value, and its length follows: 6 for "second", not 5
    // for "first".
    EXPECT_EQ(std::string(o->user, static_cast<size_t>(o->userLength)), "second");
    EXPECT_EQ(set(&options, "HTTP_PASSWORD", "pw"), 0u);
    EXPECT_EQ(set(&options, "HTTP_PROXY_URL", "http://[bad"), VX_E_URI_PARSE);
    EXPECT_EQ(std::string(o->proxyUrl), "http://[bad");   // kept, the status says it does not parse
    EXPECT_EQ(ops.assignEntryFileref(ops.instance, nullptr, nullptr, nullptr), VX_E_NOT_SUPPORTED);
    davgetFreeOptions(o);
}

// Every row of the option table: each name taken whatever its case, its value on the record.
TEST_F(DavgetInstanceTest, EveryOptionRowLandsOnTheRecord) {
    for (const auto& row : davgetOptionRows()) {
        SCOPED_TRACE(std::string(row.name));
        // A fresh record for each row, so a value left by an earlier row cannot satisfy this row's
        // check.
        void* options = nullptr;
        EXPECT_EQ(set(&options, optionLowerCase(row.name), optionSampleValue(row.kind, row.words)), 0u);
        EXPECT_TRUE(row.given(*static_cast<DavOptions*>(options)));
        davgetFreeOptions(static_cast<DavOptions*>(options));
    }
}

TEST_F(DavgetInstanceTest, ReservedNamespacePrefix) {
    // The prefix is compared whole and by case: qel is refused, while QEL and the longer qelx
    // pass.
    for (const auto& [value, refused] : {std::pair<std::string, bool>{"qel='urn:a'", true},
                                         {"QEL='urn:a' qelx='urn:b'", false}}) {
        void* options = nullptr;
        // Setting the option succeeds even for the reserved prefix; the refusal comes only from
        // openPackage.
        ASSERT_EQ(set(&options, "NAMESPACES", value), 0u);
        void* loc = nullptr;
        // Port 9 refuses connections: a prefix that passes fails later, at the request.
        ASSERT_EQ(ops.openLocation(ops.instance, &loc, "http://127.0.0.1:9/p", 20), 0u);
        PackageHandle* pkg = nullptr;
        StatusCode st = ops.openPackage(ops.instance, loc, options, &pkg);
        // Getting the prefix status rather than the connect failure shows that the check runs
        // before any connection is tried.
        EXPECT_EQ(st, refused ? PUB_E_RESERVED_PREFIX : VX_E_HTTP_CONNECT) << value << " " << std::hex << st;
        EXPECT_EQ(pkg, nullptr);
    }
}

}  // namespace
