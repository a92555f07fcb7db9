// The observation count of a data set opened for reading: kept in the header at close, and
// counted from the table when the header has none or the table does not agree with it (a
// file written, or appended to, by a build that did not keep the count).
#include <gtest/gtest.h>
#include "library_fixture.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"

using namespace qelhost::data;

namespace {

class DataSetCount : public datatest::LibraryTest {
protected:
    int64_t count() {
        DataSetOpenBlock b{};
        std::memcpy(b.library, "LIB     ", 8);
        b.nameLength = 1;
        std::memset(b.name, ' ', 32);
        b.name[0] = 't';
        b.mode = kDataSetModeRead;
        b.observationLimit = -1;
        b.one = 1;
        DataSetHandle* h = nullptr;
        if (hostsvc::vxDataSetOpen(&h, &b) != VX_OK) return -1;
        int64_t n = -1;
        hostsvc::vxDataSetAttr(h, kAttrObservationCount, &n);
        hostsvc::vxDataSetClose(h, 0);
        return n;
    }
    void sql(const std::string& statement) {
        int rc = -1;
        std::string out = datatest::run("sqlite3 " + dir_ + "/t.qds \"" + statement + "\" 2>&1", &rc);
        ASSERT_EQ(rc, 0) << out;
    }
};

TEST_F(DataSetCount, HeaderCountOrTheTable) {
    DataSetSpec s;
    s.variables = {{"x", kVarNumeric, 8}};
    s.rows = {{1.0}, {2.0}, {3.0}};
    ASSERT_EQ(createDataSet("lib", "t", s), VX_OK);
    EXPECT_EQ(count(), 3);
    ASSERT_EQ(appendRows("lib", "t", {{4.0}}), VX_OK);
    EXPECT_EQ(count(), 4);
    // Rows appended by a writer that left the count alone: counted.
    sql("INSERT INTO obs(c1) VALUES(5)");
    EXPECT_EQ(count(), 5);
    // No count in the header at all.
    sql("DELETE FROM header WHERE k = 'count'");
    EXPECT_EQ(count(), 5);
    DataSetSpec none;
    none.variables = {{"x", kVarNumeric, 8}};
    ASSERT_EQ(createDataSet("lib", "t", none), VX_OK);
    EXPECT_EQ(count(), 0);
}

}  // namespace
