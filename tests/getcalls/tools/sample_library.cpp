// sample_library create DIR | compare DIR1 DIR2
// Makes the sample library of the round trip (a data set, one member of each library member
// kind and a catalog), or compares what came back with it.
#include <cstdio>
#include <string>
#include <vector>
#include "host/core/host.h"
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"

namespace data = qelhost::data;

namespace {

// Pairs of member name and member type. Both create and compare walk this table, so a pair added
// here is written and checked alike.
const char* const kMemberTypes[][2] = {{"CUBE", "MDDB"}, {"DMART", "DMDB"}, {"FRAMES", "FDB"}};

// Stops at the first step that fails: the comma expression prints the status and then yields 1 as
// the return value.
int create(const std::string& dir) {
    if (StatusCode st = data::assignLibrary("SAMPLE", dir)) return std::fprintf(stderr, "library: 0x%08x\n", st), 1;
    data::DataSetSpec spec;
    spec.label = "Sample measurements";
    data::VariableSpec name{"NAME", kVarCharacter, 12, "Student name"};
    data::VariableSpec age{"AGE", kVarNumeric, 8, "Age in years"};
    data::VariableSpec weight{"WEIGHT", kVarNumeric, 8, "Weight"};
    weight.format = "BEST";
    weight.formatWidth = 8;
    spec.variables = {name, age, weight};
    // Cells follow the order of the variables. Barbara's age is a special missing value, so the
    // round trip has to carry more than ordinary numbers.
    spec.rows = {{std::string("Alfred"), 14.0, 112.5}, {std::string("Alice"), 13.0, 84.0},
                 {std::string("Barbara"), data::missingValue('A'), 98.0}};
    if (StatusCode st = data::createDataSet("SAMPLE", "MEASURES", spec)) return std::fprintf(stderr, "data set: 0x%08x\n", st), 1;
    for (auto& [member, type] : kMemberTypes) {
        // The second record starts with a NUL, so its length of 4 is given; built from the bare
        // literal it would be empty.
        std::vector<std::string> records{std::string(type) + " member " + member, std::string("\0\1\2\3", 4)};
        if (StatusCode st = data::writeMember("SAMPLE", member, type, records))
            return std::fprintf(stderr, "member %s: 0x%08x\n", member, st), 1;
    }
    std::vector<data::CatalogEntry> entries(2);
    entries[0].name = "GREETING";
    entries[0].type = "SOURCE";
    entries[0].description = "A source entry";
    entries[0].data = "put 'hello';";
    entries[1].name = "NOTE";
    entries[1].type = "SOURCE";
    // Seven characters of text with the space, a NUL and 0xff make the 9 bytes; without the length
    // the string would end at the NUL.
    entries[1].data = std::string("binary \0\xff", 9);
    if (StatusCode st = data::writeCatalog("SAMPLE", "FORMATS", entries)) return std::fprintf(stderr, "catalog: 0x%08x\n", st), 1;
    return 0;
}

// Rows compared by their exact bytes: special missing values are NaNs.
bool sameRows(const std::vector<data::Row>& x, const std::vector<data::Row>& y) {
    if (x.size() != y.size()) return false;
    for (size_t r = 0; r < x.size(); ++r) {
        if (x[r].size() != y[r].size()) return false;
        for (size_t c = 0; c < x[r].size(); ++c) {
            // get_if gives null for a cell that is not a double. Two doubles are compared by their
            // bits, because a NaN never equals itself and equal missing values would look
            // different; other pairs use the variant's comparison, where a number and a text
            // differ.
            const auto* dx = std::get_if<double>(&x[r][c]);
            const auto* dy = std::get_if<double>(&y[r][c]);
            if (dx && dy ? data::bitsOf(*dx) != data::bitsOf(*dy) : x[r][c] != y[r][c]) return false;
        }
    }
    return true;
}

// A library that can't be assigned ends the run at once, but differences are counted, so one run
// reports them all.
int compare(const std::string& a, const std::string& b) {
    if (data::assignLibrary("A", a) || data::assignLibrary("B", b)) return std::fprintf(stderr, "libraries\n"), 1;
    int diffs = 0;
    data::DataSetSpec x, y;
    // The order matters: both data sets are read before their rows are compared, and a failed read
    // counts as a difference. Of the variables, just the number is compared.
    if (data::readDataSet("A", "MEASURES", x) || data::readDataSet("B", "MEASURES", y) || !sameRows(x.rows, y.rows) ||
        x.variables.size() != y.variables.size()) {
        std::fprintf(stderr, "data set MEASURES differs\n");
        ++diffs;
    }
    for (auto& [member, type] : kMemberTypes) {
        std::vector<std::string> r1, r2;
        if (data::readMember("A", member, type, r1) || data::readMember("B", member, type, r2) || r1 != r2) {
            std::fprintf(stderr, "member %s.%s differs\n", member, type);
            ++diffs;
        }
    }
    std::vector<data::CatalogEntry> c1, c2;
    // Equal sizes are settled first, since the loop below uses one index for both lists. Entries
    // are paired by position, so a changed order is a difference; descriptions are not compared.
    if (data::readCatalog("A", "FORMATS", c1) || data::readCatalog("B", "FORMATS", c2) || c1.size() != c2.size()) {
        std::fprintf(stderr, "catalog FORMATS differs\n");
        ++diffs;
    } else {
        for (size_t i = 0; i < c1.size(); ++i)
            if (c1[i].name != c2[i].name || c1[i].data != c2[i].data) {
                std::fprintf(stderr, "catalog entry %s differs\n", c1[i].name.c_str());
                ++diffs;
            }
    }
    return diffs ? 1 : 0;
}

}  // namespace

// The exit code is 0 for success, 1 for a failed step or a difference and 2 for wrong arguments.
// argc includes the program's name, so create with its directory makes 3.
int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    // Declared before the mode is chosen, so the host exists throughout create or compare.
    qelhost::HostRuntime host;
    if (mode == "create" && argc == 3) return create(argv[2]);
    if (mode == "compare" && argc == 4) return compare(argv[2], argv[3]);
    std::fprintf(stderr, "usage: sample_library create DIR | compare DIR1 DIR2\n");
    return 2;
}
