// A binary data set's section messages as any queue might hold them, loaded by msgget into a
// library: the first byte picks the entry version, the next the observation count (and, with its
// top bit, a well-formed descriptor as the first message so that the sections get reached), then
// each message is a 16-bit length and its bytes. Every load ends with a status, never a crash,
// and a failed one leaves no data set behind.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include "host/datasets/dataset_api.h"
#include "msgget/msgget_dataset.h"
#include "msgformat/queue_format.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

struct Messages {
    std::vector<std::span<const uint8_t>> bodies;
};

// A descriptor of `variables` variables with index and constraint sections to follow.
std::string descriptor(int32_t version, int32_t variables) {
    qmsg::GrowingBody b;
    b.i32(4);
    b.i32(1);
    b.i32(0);
    b.bytes("FUZZ    ", 8);
    b.counted("FUZZ");
    b.bytes("DATA    ", 8);
    b.counted("fuzzed");
    const int64_t observations = 2;
    b.bytes(&observations, version >= 32 ? 8 : 4);
    b.i32(variables);
    b.i32(variables * 8);
    b.i32(variables * 8);
    b.counted("");
    b.counted("NO");
    b.bytes("E", 1);
    for (int i = 0; i < 7; ++i) b.i32(0);
    b.i32(0);
    b.counted("");
    b.i16(0);
    b.i32(1);
    b.i32(1);
    return b.data();
}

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
    std::string head;
    const int32_t version = 28 + data[0] % 7;
    if (data[1] & 0x80) {
        head = descriptor(version, data[1] & 7);
        m.bodies.emplace_back(reinterpret_cast<const uint8_t*>(head.data()), head.size());
    }
    for (size_t at = 2; at + 2 <= size && m.bodies.size() < 64;) {
        size_t n = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
        at += 2;
        n = std::min(n, size - at);
        m.bodies.emplace_back(data + at, n);
        at += n;
    }
    PackageEntry entry{};
    entry.kind = ENTRY_DATASET;
    entry.version = version;
    SectionLoadRequest request{fuzzHost().session(), fuzzHost().control()->hostAllocator, &entry, nullptr, "FUZZ    ", 4, "FUZZ",
                               static_cast<int32_t>(m.bodies.size()), (data[1] & 0x7f) % 9, nullptr};
    qelhost::data::deleteDataSet("FUZZ", "FUZZ");
    StatusCode st = mgLoadDataSetSections(request, nextBody, &m);
    if (st != 0 && qelhost::data::dataSetExists("FUZZ", "FUZZ")) std::abort();
    return 0;
}
