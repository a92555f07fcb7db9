// A binary data set's section messages as any queue might hold them, loaded by msgget into a
// library: the first byte picks the entry version, the next the observation count, then each
// message is a 16-bit length and its bytes. Every load ends with a status, never a crash, and a
// failed one leaves no data set behind.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include "host/data/dataset_api.h"
#include "msgqueue/msgget_dataset.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

struct Messages {
    std::vector<std::span<const uint8_t>> bodies;
};

StatusCode nextBody(void* source, int32_t sequence, std::span<const uint8_t>& body) {
    body = static_cast<Messages*>(source)->bodies.at(static_cast<size_t>(sequence - 1));
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        fuzzHost();
        std::string dir = (std::filesystem::temp_directory_path() / "qel-fuzz-msgget-dataset").string();
        return qelhost::data::assignLibrary("FUZZ", dir) == 0;
    }();
    if (!ready || size < 2) return 0;
    Messages m;
    for (size_t at = 2; at + 2 <= size && m.bodies.size() < 64;) {
        size_t n = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
        at += 2;
        n = std::min(n, size - at);
        m.bodies.emplace_back(data + at, n);
        at += n;
    }
    PackageEntry entry{};
    entry.kind = ENTRY_DATASET;
    entry.version = 28 + data[0] % 7;
    SectionLoadRequest request{fuzzHost().session(), fuzzHost().control()->hostAllocator, &entry, nullptr, "FUZZ    ", 4, "FUZZ",
                               static_cast<int32_t>(m.bodies.size()), data[1] % 9};
    qelhost::data::deleteDataSet("FUZZ", "FUZZ");
    StatusCode st = mgLoadDataSetSections(request, nextBody, &m);
    if (st != 0 && qelhost::data::dataSetExists("FUZZ", "FUZZ")) std::abort();
    return 0;
}
