// Data set transport records as a SharePoint document delivers them to the host's import: any
// bytes, cut into 80-byte records (the first byte chooses whether the stream's mark and
// description head are put in front, so the fuzzer reaches the variables and rows soon).
// They import or are refused without a crash, and a refused stream leaves no data set; an
// imported one exports and imports again to the same data set.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include "host/datasets/dataset_api.h"
#include "host/datasets/dataset_transport.h"
#include "tests/fuzz/fuzz_host.h"

namespace data = qelhost::data;

namespace {

data::TransportRecordGet from(const std::string& bytes) {
    return [&bytes, at = size_t{0}](uint8_t* record, bool& delivered) mutable -> StatusCode {
        delivered = at < bytes.size();
        if (!delivered) return VX_OK;
        size_t n = std::min<size_t>(kTransportRecordSize, bytes.size() - at);
        std::memset(record, 0, kTransportRecordSize);
        std::memcpy(record, bytes.data() + at, n);
        at += kTransportRecordSize;
        return VX_OK;
    };
}

// Rows equal value for value, numbers by their bit patterns (missing values are NaNs).
bool sameRows(const std::vector<data::Row>& a, const std::vector<data::Row>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (size_t k = 0; k < a[i].size(); ++k) {
            const auto *x = std::get_if<double>(&a[i][k]), *y = std::get_if<double>(&b[i][k]);
            if (x && y ? data::bitsOf(*x) != data::bitsOf(*y) : a[i][k] != b[i][k]) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        fuzzHost();
        std::string dir = (std::filesystem::temp_directory_path() / "qel-fuzz-dataset-transport").string();
        return data::assignLibrary("FUZZ", dir) == 0;
    }();
    if (!ready || size < 1) return 0;
    std::string bytes;
    if (data[0] & 1) bytes.append("QELDST01D\0\0\0\0\0\0\0\4DATAE\0\0\0\0\0\0\0\2NO", 32);
    bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
    data::deleteDataSet("FUZZ", "T");
    StatusCode st = data::importDataSetTransport("FUZZ", "T", from(bytes));
    if (st) {
        if (data::dataSetExists("FUZZ", "T")) std::abort();
        return 0;
    }
    std::string again;
    if (data::exportDataSetTransport("FUZZ", "T", [&again](const uint8_t* record) {
            again.append(reinterpret_cast<const char*>(record), kTransportRecordSize);
            return VX_OK;
        }) != VX_OK)
        std::abort();
    if (data::importDataSetTransport("FUZZ", "U", from(again)) != VX_OK) std::abort();
    data::DataSetSpec t, u;
    if (data::readDataSet("FUZZ", "T", t) || data::readDataSet("FUZZ", "U", u) || !sameRows(t.rows, u.rows) ||
        t.variables.size() != u.variables.size())
        std::abort();
    return 0;
}
