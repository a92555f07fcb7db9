// Every row of siteput's option table: each name is taken whatever its case and its value lands
// on the destination record it was given on.
#include <gtest/gtest.h>
#include <string>
#include "siteput/siteput_options.h"
#include "tests/support/host_fixture.h"
#include "tests/support/option_samples.h"

StatusCode siteputInstantiate(HostAllocator* allocator, void* operations, void*, void*);

namespace {

class SiteOptionTableTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(siteputInstantiate(control()->hostAllocator, &ops, nullptr, nullptr), 0u);
    }
    void TearDown() override {
        ops.terminate(ops.instance);
        HostTest::TearDown();
    }

    PublishOps ops{};
};

TEST_F(SiteOptionTableTest, EveryRowLandsOnItsRecord) {
    for (const SiteOptionRow& row : siteOptionRows()) {
        EXPECT_EQ(row.level, OptionLevel::destination);   // siteput's option record is its destination
        for (std::string_view name : {row.name, row.alias}) {
            if (name.empty()) continue;
            SCOPED_TRACE(std::string(name));
            std::string lower = optionLowerCase(name), value = optionSampleValue(row.kind, row.words);
            void* record = nullptr;
            EXPECT_EQ(ops.setOption(ops.instance, &record, lower.data(), static_cast<int32_t>(lower.size()),
                                    value.data(), static_cast<int32_t>(value.size())),
                      0u);
            if (row.given) {
                EXPECT_TRUE(row.given(*static_cast<SiteDestination*>(record)));
            }
            ops.freeDestination(ops.instance, nullptr, record);
        }
    }
}

// A later IF_EXISTS takes the place of an earlier one on a record: NOREPLACE after UPDATEANY
// refuses an existing folder.
TEST_F(SiteOptionTableTest, ALaterIfExistsTakesThePlaceOfAnEarlierOne) {
    void* record = nullptr;
    for (std::string value : {"UPDATEANY", "noreplace"}) {
        std::string name = "IF_EXISTS";
        ASSERT_EQ(ops.setOption(ops.instance, &record, name.data(), static_cast<int32_t>(name.size()), value.data(),
                                static_cast<int32_t>(value.size())),
                  0u);
    }
    auto* d = static_cast<SiteDestination*>(record);
    EXPECT_TRUE(d->ifExistsGiven);
    EXPECT_FALSE(d->ifExistsUpdate || d->ifExistsAny);
    ops.freeDestination(ops.instance, nullptr, record);
}

}  // namespace
