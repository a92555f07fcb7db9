// Every row of siteget's option table: each name taken whatever its case, its value on the
// retrieval's option record.
#include <gtest/gtest.h>
#include <string>
#include "siteget/siteget_ops.h"
#include "siteget/siteget_options.h"
#include "tests/support/host_fixture.h"
#include "tests/support/option_samples.h"

namespace {

// Drives the retrieval operations directly, without a peer: sitegetInstantiate fills ops, and the
// test passes each table row through ops.setOption. The instance is built on the host's allocator,
// so TearDown ends it before the base fixture goes.
class SitegetOptionTableTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(sitegetInstantiate(control()->hostAllocator, &ops, nullptr, nullptr), 0u);
    }
    void TearDown() override {
        // Still null when SetUp failed before an instance was made.
        if (ops.instance) {
            EXPECT_EQ(ops.terminate(ops.instance), 0u);
        }
        HostTest::TearDown();
    }

    RetrieveOps ops{};
};

TEST_F(SitegetOptionTableTest, EveryRowLandsOnTheRecord) {
    for (const auto& row : sitegetOptionRows()) {
        SCOPED_TRACE(std::string(row.name));
        std::string name = optionLowerCase(row.name), value = optionSampleValue(row.kind, row.words);
        // Starting each row from null gives it a fresh record, so an option set by an earlier row
        // cannot satisfy row.given.
        void* options = nullptr;
        EXPECT_EQ(ops.setOption(ops.instance, &options, name.data(), static_cast<int32_t>(name.size()), value.data(),
                                static_cast<int32_t>(value.size())),
                  0u);
        EXPECT_TRUE(row.given(*static_cast<SiteGetOptions*>(options)));
        sitegetFreeOptions(static_cast<SiteGetOptions*>(options));
    }
}

}  // namespace
