// The data set a CSV document of either web reader loads into.
#include <gtest/gtest.h>
#include <string>
#include "webio/csv_options.h"
#include "common/status.h"

namespace {

// Table-driven check of webCsvDataSetName: a row holds an entry name, an optional given name and
// the expected status and data set. The loop builds a PackageEntry from the row, makes the call,
// and compares the name and its padding only when the expected status is zero.
struct NameCase {
    const char* entryName;
    const char* given;   // null: none given
    StatusCode status;
    const char* dataSet;
};

TEST(CsvDataSetName, GivenOrDerivedByOneRule) {
    // Derived names are cut: 40 letters before .csv come back as 32.
    const std::string k40(40, 'a');
    const std::string e40 = k40 + ".csv";
    // One over 32: a given name this long is refused, not cut like a derived one.
    const std::string k33(33, 'b');
    const std::string e32g = std::string(32, 'c') + "#001.csv";
    const NameCase cases[] = {
        {"sales.csv", nullptr, 0, "sales"},
        {"sales#001.csv", nullptr, 0, "sales"},
        {"sales#01x.csv", nullptr, 0, "sales#01x"},
        {"#001.csv", nullptr, 0, "#001"},   // a suffix alone is the name
        {e40.c_str(), nullptr, 0, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {e32g.c_str(), nullptr, 0, "cccccccccccccccccccccccccccccccc"},
        {".csv", nullptr, VX_E_BAD_NAME, ""},
        {"x", nullptr, VX_E_BAD_NAME, ""},
        {"sales.csv", "target", 0, "target"},
        {"sales.csv", "target#002", 0, "target"},
        {"sales.csv", k33.c_str(), PUB_E_NAME_TOO_LONG, ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string(c.entryName) + " / " + (c.given ? c.given : "(none)"));
        PackageEntry entry{};
        std::string name(c.entryName);
        // Points into the local string, which must outlive the call.
        entry.name = name.data();
        entry.nameLength = static_cast<int32_t>(name.size());
        DataSetMemberName out{};
        int32_t givenLength = c.given ? static_cast<int32_t>(std::string(c.given).size()) : 0;
        ASSERT_EQ(webCsvDataSetName(entry, givenLength, c.given, out), c.status);
        if (c.status) continue;
        EXPECT_EQ(std::string(out.name, out.length), c.dataSet);
        // Since out starts zeroed, the blanks after the name must come from the call.
        EXPECT_EQ(std::string(out.name + out.length, sizeof out.name - out.length),
                  std::string(sizeof out.name - out.length, ' '));
    }
}

}  // namespace
