// The host's CSV import, read once: any file loads or fails with a status, and a data set it
// loads reads back whole, its character variables as wide as their widest value and no
// wider than a variable can be. First byte: import flags (no names row, no labels row);
// second: the separator.
#include <cstdio>
#include <string>
#include "host/datasets/dataset_api.h"
#include "tests/fuzz/fuzz_zip.h"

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
