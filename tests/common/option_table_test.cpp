// The option table's own guards: the row makers give each level its parts, a table with a name
// used twice or words where they do not belong is refused; words and names are found by the
// table's comparison.
#include <gtest/gtest.h>
#include <array>
#include "common/option_table.h"

namespace {

struct Record {
    int value = 0;
};
struct Context {};
using Row = OptionRow<Record, Context>;

StatusCode store(Context&, Record& r, std::string_view, std::string_view) {
    r.value = 1;
    return 0;
}
bool held(const Record& r) { return r.value != 0; }
void take(const Record& from, Record& to) { to.value = from.value; }

constexpr Row kGood = Row::request("ONE", OptionKind::flag, store, held, take, "UNE");
constexpr Row kOther = Row::destination("TWO", OptionKind::word, store, held, {}, "A B");

static_assert(optionRowsSound(std::array{kGood, kOther}));
static_assert(kGood.level == OptionLevel::request && kOther.level == OptionLevel::destination && !kOther.spread);
static_assert(Row::accepted("X").kind == OptionKind::accepted && !Row::accepted("X").given);
// A word option without words, words on another kind, a row without a name.
static_assert(!optionRowsSound(std::array{Row::destination("ONE", OptionKind::word, store, held)}));
static_assert(!optionRowsSound(std::array{Row::destination("ONE", OptionKind::text, store, held, {}, "A")}));
static_assert(!optionRowsSound(std::array{Row::destination("", OptionKind::flag, store, held)}));
// A name used twice, in another case or as an alias.
static_assert(!optionRowsSound(std::array{kGood, Row::request("one", OptionKind::flag, store, held, take)}));
static_assert(!optionRowsSound(std::array{kGood, Row::request("TWO", OptionKind::flag, store, held, take, "Une")}));

bool exact(std::string_view a, std::string_view b) { return a == b; }

TEST(OptionTable, WordsAndNamesByTheTablesComparison) {
    EXPECT_EQ(optionWordIndex("NOREPLACE UPDATE UPDATEANY", "UPDATEANY", exact), 2);
    EXPECT_EQ(optionWordIndex("NOREPLACE UPDATE UPDATEANY", "UPDATE", exact), 1);
    EXPECT_EQ(optionWordIndex("NOREPLACE UPDATE UPDATEANY", "update", exact), -1);
    EXPECT_EQ(optionWordIndex("NOREPLACE UPDATE", "", exact), -1);
    EXPECT_EQ(optionWordIndex("NOREPLACE UPDATE", "NOREPLACE UPDATE", exact), -1);
    constexpr std::array rows{kGood, kOther};
    EXPECT_EQ(findOptionRow(rows, "UNE", exact), &rows[0]);
    EXPECT_EQ(findOptionRow(rows, "TWO", exact), &rows[1]);
    EXPECT_EQ(findOptionRow(rows, "two", exact), nullptr);
    EXPECT_EQ(findOptionRow(rows, "", exact), nullptr);
    Record from{1}, to{};
    spreadOptionRows(rows, from, to);
    EXPECT_EQ(to.value, 1);
}

}  // namespace
