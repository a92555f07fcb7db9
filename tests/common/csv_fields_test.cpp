// The CSV field splitter the module loader and the host import share.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "common/csv_fields.h"

namespace {

std::vector<std::string> split(const std::string& row, char sep, bool* ok) {
    std::vector<std::string> fields;
    size_t count = 0;
    *ok = csvSplitFields(row, sep, fields, count);
    fields.resize(count);
    return fields;
}

TEST(CsvFields, RowsSplitAsBothReadersExpect) {
    struct Case {
        const char* row;
        char sep;
        bool ok;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"a,b,,c", ',', true, {"a", "b", "", "c"}},
        {"", ',', true, {""}},
        {"a,", ',', true, {"a", ""}},
        // A quote after a blank opens nothing: the field is data, as Python's csv reads it.
        {"  \"x, y\"  ,z", ',', true, {"  \"x", " y\"  ", "z"}},
        {"1, \"x, y\",2", ',', true, {"1", " \"x", " y\"", "2"}},
        {"\"q\"  ,r", ',', true, {"q", "r"}},                  // blanks after a closing quote go
        {"\"say \"\"hi\"\"\",2", ',', true, {"say \"hi\"", "2"}},
        {"ab\"c,d", ',', true, {"ab\"c", "d"}},              // a quote inside an unquoted field is data
        {" a ,b", ',', true, {" a ", "b"}},                  // unquoted fields keep their blanks
        {"\"a b\" c", ' ', true, {"a b", "c"}},              // blank separator: blanks are not skipped
        {"a;\"b;c\";d", ';', true, {"a", "b;c", "d"}},
        {"\"open,1", ',', false, {}},
        {"\"a\"x,1", ',', false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        bool ok = false;
        std::vector<std::string> fields = split(c.row, c.sep, &ok);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(fields, c.fields);
        }
    }
}

// A line feed ends a row only outside a quoted field, whichever blocks the row comes in.
TEST(CsvFields, QuoteScanFindsWhereRowsEnd) {
    struct Case {
        const char* text;
        bool open;   // a quoted field is open at its end
    } cases[] = {
        {"a,\"b", true},        {"a,\"b\"", false},   {"a, \"b", false},     {"ab\"c", false},
        {"\"x\"\"", true},      {"\"x\"\"\"", false}, {"\"\"", false},        {"1,\"2\n3", true},
        {"\"a\"b\"", false},    {",\"", true},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        for (size_t cut = 0; cut <= text.size(); ++cut) {   // every split into two blocks
            SCOPED_TRACE(text + " cut at " + std::to_string(cut));
            CsvQuoteScan scan;
            scan.scan(text.data(), text.data() + cut, ',');
            scan.scan(text.data() + cut, text.data() + text.size(), ',');
            EXPECT_EQ(scan.inQuotes, c.open);
        }
    }
}

// A reused vector holds longer rows' strings: only the first `count` are the row's, each cleared.
TEST(CsvFields, ReusedFieldsCarryNothingOver) {
    std::vector<std::string> fields;
    size_t count = 0;
    ASSERT_TRUE(csvSplitFields("long first value,second,third", ',', fields, count));
    ASSERT_EQ(count, 3u);
    ASSERT_TRUE(csvSplitFields("x,\"\"", ',', fields, count));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(fields[0], "x");
    EXPECT_EQ(fields[1], "");
}

}  // namespace
