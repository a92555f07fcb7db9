// Library member images as a WebDAV body delivers them: any bytes, in pieces of any size (the
// first byte chooses the piece size), decode or are refused without a crash, and the member
// is closed on every path.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include "webio/member_stream.h"
#include "host/datasets/dataset_api.h"
#include "tests/fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        fuzzHost();
        std::string dir = (std::filesystem::temp_directory_path() / "qel-fuzz-davget-member").string();
        return qelhost::data::assignLibrary("FUZZ", dir) == 0;
    }();
    if (!ready || size == 0) return 0;
    size_t step = static_cast<size_t>(data[0] % 17) + 1;
    ++data;
    --size;
    DavMemberSink sink;
    std::memcpy(sink.library, "FUZZ    ", 8);
    sink.memberName = "M";
    StatusCode st = 0;
    for (size_t i = 0; i < size && !st; i += step)
        st = sink.head.consume(&sink.head, data + i, static_cast<int64_t>(std::min(step, size - i)), 0);
    if (!st) sink.head.consume(&sink.head, nullptr, 0, 1);
    if (sink.member) sink.close(false);
    return 0;
}
