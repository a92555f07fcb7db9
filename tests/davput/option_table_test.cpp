// Every row of davput's option table: each name is taken whatever its case, the value lands on
// the option record, a request option reaches a destination that lacks it and never takes the
// place of one the destination holds, and a destination option stays where it was given.
#include <gtest/gtest.h>
#include <string>
#include "davput/dav_options.h"
#include "host/core/host.h"
#include "tests/support/host_fixture.h"
#include "tests/support/option_samples.h"

StatusCode davputInstantiate(HostAllocator* allocator, void* operations, void*, void*);

namespace {

class DavOptionTableTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(davputInstantiate(control()->hostAllocator, &ops, nullptr, nullptr), 0u);
    }
    void TearDown() override {
        ops.terminate(ops.instance);
        HostTest::TearDown();
    }
    StatusCode set(void** record, const std::string& name, const std::string& value) {
        return ops.setOption(ops.instance, record, name.data(), static_cast<int32_t>(name.size()), value.data(),
                             static_cast<int32_t>(value.size()));
    }

    PublishOps ops{};
};

TEST_F(DavOptionTableTest, EveryRowLandsAtItsLevel) {
    qelhost::setConfigValue("QEL_TOKEN", "token");   // HTTP_TOKENAUTH=YES asks the token service for one
    for (const DavOptionRow& row : davOptionRows()) {
        for (std::string_view name : {row.name, row.alias}) {
            if (name.empty()) continue;
            SCOPED_TRACE(std::string(name));
            void* record = nullptr;
            EXPECT_EQ(set(&record, optionLowerCase(name), optionSampleValue(row.kind, row.words)), 0u);
            auto* options = static_cast<DavDestination*>(record);
            DavDestination* destination = davNewDestination(static_cast<DavPutInstance*>(ops.instance));
            davSpreadOptions(*options, *destination);
            if (row.given) {
                EXPECT_TRUE(row.given(*options));
                EXPECT_EQ(row.given(*destination), row.level == OptionLevel::request);
            }
            ops.freeDestination(ops.instance, destination, record);
        }
    }
    qelhost::setConfigValue("QEL_TOKEN", "");
}

TEST_F(DavOptionTableTest, ADestinationKeepsWhatItHolds) {
    void* record = nullptr;
    ASSERT_EQ(set(&record, "HTTP_USER", "request"), 0u);
    ASSERT_EQ(set(&record, "IF_EXISTS", "UPDATEANY"), 0u);
    void* own = nullptr;
    ASSERT_EQ(set(&own, "HTTP_USER", "own"), 0u);
    auto* destination = static_cast<DavDestination*>(own);
    davSpreadOptions(*static_cast<DavDestination*>(record), *destination);
    EXPECT_EQ(destination->user, "own");
    EXPECT_TRUE(destination->ifExists && destination->update && destination->updateAny);
    EXPECT_EQ(set(&record, "NO_SUCH_OPTION", "x"), VX_E_NOT_SUPPORTED);
    ops.freeDestination(ops.instance, nullptr, own);
    ops.freeDestination(ops.instance, nullptr, record);

    // The other direction, for every request row: a destination that holds the option still
    // holds it after taking what the record holds, whether the record holds that option or not.
    qelhost::setConfigValue("QEL_TOKEN", "token");
    for (const DavOptionRow& row : davOptionRows()) {
        if (row.level != OptionLevel::request) continue;
        SCOPED_TRACE(std::string(row.name));
        const std::string value = optionSampleValue(row.kind, row.words);
        for (bool recordHoldsIt : {false, true}) {
            void* request = nullptr;
            ASSERT_EQ(set(&request, "HTTP_PROXY_URL", "http://proxy.test/"), 0u);   // a record for other options
            if (recordHoldsIt) ASSERT_EQ(set(&request, std::string(row.name), value), 0u);
            void* mine = nullptr;
            ASSERT_EQ(set(&mine, std::string(row.name), value), 0u);
            davSpreadOptions(*static_cast<DavDestination*>(request), *static_cast<DavDestination*>(mine));
            EXPECT_TRUE(row.given(*static_cast<DavDestination*>(mine))) << (recordHoldsIt ? "record holds it" : "record lacks it");
            ops.freeDestination(ops.instance, nullptr, mine);
            ops.freeDestination(ops.instance, nullptr, request);
        }
    }
    qelhost::setConfigValue("QEL_TOKEN", "");

    // Values: the destination's NOREPLACE stays NOREPLACE beside a record's UPDATEANY, its text
    // viewer a text viewer beside the record's HTML one; a later IF_EXISTS replaces an earlier.
    record = nullptr;
    ASSERT_EQ(set(&record, "IF_EXISTS", "UPDATEANY"), 0u);
    ASSERT_EQ(set(&record, "VIEWER_NAME", "FILENAME:/x/v.html"), 0u);
    own = nullptr;
    ASSERT_EQ(set(&own, "IF_EXISTS", "UPDATE"), 0u);
    ASSERT_EQ(set(&own, "IF_EXISTS", "noreplace"), 0u);
    ASSERT_EQ(set(&own, "TEXT_VIEWER_NAME", "FILENAME:/x/v.txt"), 0u);
    destination = static_cast<DavDestination*>(own);
    davSpreadOptions(*static_cast<DavDestination*>(record), *destination);
    EXPECT_TRUE(destination->ifExists);
    EXPECT_FALSE(destination->update || destination->updateAny);
    EXPECT_EQ(destination->viewerKind, 2);
    EXPECT_EQ(destination->viewerSource, "/x/v.txt");
    ops.freeDestination(ops.instance, nullptr, own);
    ops.freeDestination(ops.instance, nullptr, record);
}

}  // namespace
