// The CSV loader: any text, fed in chunks of any size, loads or fails cleanly, never writes
// past a column, and frees exactly what it allocated. First byte: loader flags (no names, no
// labels, no truncation, UTF-8); second: the separator; third: the chunk size.
#include <string>
#include "host/datasets/dataset_api.h"
#include "tests/fuzz/fuzz_zip.h"
#include "pkgio/csv_loader.h"

namespace {

struct Feed {
    std::string text;
    size_t chunk = 1;
    size_t position = 0;
    int opens = 0;
    int closes = 0;
};

StatusCode feedOpen(void* context) {
    auto* f = static_cast<Feed*>(context);
    f->position = 0;
    ++f->opens;
    return VX_OK;
}
StatusCode feedRead(const void** data, int32_t* length, void* context) {
    auto* f = static_cast<Feed*>(context);
    if (f->position >= f->text.size()) return VX_S_END_OF_DATA;
    size_t n = std::min(f->chunk, f->text.size() - f->position);
    *data = f->text.data() + f->position;
    *length = static_cast<int32_t>(n);
    f->position += n;
    return VX_OK;
}
StatusCode feedClose(void* context) {
    ++static_cast<Feed*>(context)->closes;
    return VX_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > (1u << 16)) return 0;
    qelhost::HostRuntime& host = fuzzHost();
    static const bool library = qelhost::data::assignLibrary("FZLIB", fuzzzip::fuzzFolder("fuzz_csv_loader")) == VX_OK;
    if (!library) std::abort();
    const uint32_t flags = data[0] & (kCsvLoadNoNames | kCsvLoadNoLabels | kCsvLoadNoTruncation | kCsvLoadUtf8);
    static const uint8_t separators[] = {0, ',', ';', ' ', '\t', '|', '"', '\n'};
    Feed feed;
    feed.chunk = 1 + data[2] % 64;
    feed.text.assign(reinterpret_cast<const char*>(data + 3), size - 3);
    DataSetMemberName member{};
    member.length = 5;
    std::memset(member.name, ' ', sizeof member.name);
    std::memcpy(member.name, "FZCSV", 5);

    FuzzAllocator allocator;
    pkgLoadCsvDataSet(host.session(), "FZLIB   ", &member, nullptr, separators[data[1] % 8], flags, &feed, &feedOpen,
                         &feedRead, &feedClose, &allocator);
    if (feed.closes != feed.opens) std::abort();   // close is the last act on every path
    allocator.expectEmpty();
    qelhost::data::deleteDataSet("FZLIB", "FZCSV");
    return 0;
}
