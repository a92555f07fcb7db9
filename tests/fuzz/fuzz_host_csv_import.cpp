// The host's CSV import: any file loads or fails with a status, and a data set it loads reads
// back whole, its character variables as wide as their widest value and no wider than a
// variable can be. A data set loaded from a names row and commas is written as a CSV file and
// loaded again: the same names, types, lengths and values (numbers bit for bit), and the same
// file once more. First byte: import flags (no names row, no labels row); second: the separator.
#include <cstdio>
#include <cstring>
#include <string>
#include "host/datasets/dataset_api.h"
#include "tests/fuzz/fuzz_zip.h"
#include "tests/support/shell_run.h"

namespace {

using shelltest::readFile;

bool sameValue(const qelhost::data::Value& a, const qelhost::data::Value& b) {
    if (a.index() != b.index()) return false;
    if (std::holds_alternative<std::string>(a)) return std::get<std::string>(a) == std::get<std::string>(b);
    double x = std::get<double>(a), y = std::get<double>(b);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// The data set written as a CSV file and loaded again is the same data set.
void roundTrip(const std::string& dir, const qelhost::data::DataSetSpec& s) {
    const std::string once = dir + "/once.csv", twice = dir + "/twice.csv";
    if (qelhost::data::exportCsv("FZLIB", "fzcsv", once, 0, 0x02) != VX_OK) std::abort();
    qelhost::data::deleteDataSet("FZLIB", "fzback");
    if (qelhost::data::importCsv("FZLIB", "fzback", once, 0, 0x02) != VX_OK) std::abort();
    qelhost::data::DataSetSpec back;
    if (qelhost::data::readDataSet("FZLIB", "fzback", back) != VX_OK) std::abort();
    if (back.variables.size() != s.variables.size() || back.rows.size() != s.rows.size()) std::abort();
    for (size_t i = 0; i < s.variables.size(); ++i) {
        const auto &a = s.variables[i], &b = back.variables[i];
        if (a.name != b.name || a.type != b.type || a.length != b.length) std::abort();
    }
    for (size_t r = 0; r < s.rows.size(); ++r)
        for (size_t i = 0; i < s.rows[r].size(); ++i)
            if (!sameValue(s.rows[r][i], back.rows[r][i])) std::abort();
    if (qelhost::data::exportCsv("FZLIB", "fzback", twice, 0, 0x02) != VX_OK || readFile(once) != readFile(twice))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    fuzzHost();
    const std::string& dir = fuzzzip::fuzzFolder("fuzz_host_csv_import");
    static const bool library = qelhost::data::assignLibrary("FZLIB", dir) == VX_OK;
    if (!library) std::abort();
    static const uint8_t separators[] = {0, ',', ';', ' ', '\t', '|', '"', '\n'};
    std::string path = dir + "/input.csv";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data + 2, 1, size - 2, f) != size - 2 || std::fclose(f) != 0) std::abort();
    qelhost::data::deleteDataSet("FZLIB", "fzcsv");
    StatusCode st = qelhost::data::importCsv("FZLIB", "fzcsv", path, separators[data[1] % 8], data[0] & 0x03);
    if (st != VX_OK) {
        if (qelhost::data::dataSetExists("FZLIB", "fzcsv")) std::abort();   // a failure leaves nothing
        return 0;
    }
    qelhost::data::DataSetSpec s;
    if (qelhost::data::readDataSet("FZLIB", "fzcsv", s) != VX_OK) std::abort();
    if ((data[0] & 0x03) == 0x02 && (separators[data[1] % 8] == 0 || separators[data[1] % 8] == ',')) roundTrip(dir, s);
    for (const auto& row : s.rows) {
        if (row.size() != s.variables.size()) std::abort();
        for (size_t i = 0; i < row.size(); ++i) {
            const auto& v = s.variables[i];
            if (v.type == kVarNumeric) continue;
            if (v.length < 1 || v.length > 32767 || v.formatWidth != v.length) std::abort();
            if (std::get<std::string>(row[i]).size() != static_cast<size_t>(v.length)) std::abort();
        }
    }
    return 0;
}
