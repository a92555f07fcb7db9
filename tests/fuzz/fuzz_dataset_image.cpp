// Data set images as a WebDAV body or an archive member delivers them: any bytes, handed out
// in blocks of any size (the first byte chooses the size and the entry version), load or are
// refused without a crash, and a refused image leaves no data set behind.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include "host/datasets/dataset_api.h"
#include "tests/fuzz/fuzz_host.h"
#include "pkgio/dataset_image_reader.h"

namespace {

struct Bytes {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    size_t step;
};

StatusCode readBlock(void* source, void* buffer, int64_t* length) {
    auto& b = *static_cast<Bytes*>(source);
    size_t n = std::min({b.step, b.size - b.at, static_cast<size_t>(*length)});
    if (n == 0) return VX_S_END_OF_DATA;
    std::memcpy(buffer, b.data + b.at, n);
    b.at += n;
    *length = static_cast<int64_t>(n);
    return VX_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        fuzzHost();
        std::string dir = (std::filesystem::temp_directory_path() / "qel-fuzz-dataset-image").string();
        return qelhost::data::assignLibrary("FUZZ", dir) == 0;
    }();
    if (!ready || size < 2) return 0;
    Bytes bytes{data + 2, size - 2, 0, static_cast<size_t>(data[0] % 61) + 1};
    PackageEntry entry{};
    char name[] = "fuzz.qad";
    entry.kind = ENTRY_DATASET;
    entry.version = 28 + data[1] % 7;   // every version the reader knows
    entry.name = name;
    entry.nameLength = 8;
    ImageLoadRequest request{fuzzHost().session(), &entry, data[1] / 7, kEncodingUtf8, "FUZZ    ", 0,
                             nullptr};
    qelhost::data::DataSetSpec left;
    bool existed = qelhost::data::readDataSet("FUZZ", "FUZZ", left) == VX_OK;
    MemberStream in(readBlock, &bytes, static_cast<int64_t>(bytes.size));
    StatusCode st = pkgLoadDataSetImage(request, in);
    if (!existed && statusFailed(st) && qelhost::data::readDataSet("FUZZ", "FUZZ", left) == VX_OK) std::abort();
    return 0;
}
