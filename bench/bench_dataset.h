// The data set the data set benchmarks publish and retrieve: BENCH.BIG, 10 variables
// (7 numeric, 3 character), `rows` observations.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include "host/datasets/dataset_api.h"

namespace bench {

// Assigns library BENCH to the lib folder under dir, creates the member, then appends generated
// rows in batches, so at most 10,000 rows are held here at once. Values depend only on the row and
// variable numbers, so calls with the same row count generate the same data.
inline void makeBenchDataSet(const std::filesystem::path& dir, int64_t rows) {
    namespace data = qelhost::data;
    data::assignLibrary("BENCH", (dir / "lib").string());
    data::DataSetSpec spec;
    for (int v = 0; v < 10; ++v) {
        data::VariableSpec var;
        var.name = "v" + std::to_string(v);
        var.type = v < 7 ? kVarNumeric : kVarCharacter;
        var.length = v < 7 ? 8 : 16;
        spec.variables.push_back(var);
    }
    data::createDataSet("BENCH", "big", spec);
    std::vector<data::Row> batch;
    for (int64_t r = 0; r < rows; ++r) {
        data::Row row;
        for (int v = 0; v < 10; ++v) {
            if (v < 7) row.emplace_back(static_cast<double>(r * 10 + v) / 3.0);
            else row.emplace_back("text " + std::to_string(r % 9973));
        }
        batch.push_back(std::move(row));
        // The second test sends the last short batch: 25,000 rows go out as 10,000, 10,000 and
        // 5,000.
        if (batch.size() == 10000 || r + 1 == rows) {
            data::appendRows("BENCH", "big", batch);
            batch.clear();
        }
    }
}

}  // namespace bench
