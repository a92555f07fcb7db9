// Packed transport records: any packed input expands without overrunning its window, and any
// input packed record by record expands back to itself.
#include <cstdlib>
#include <cstring>
#include <vector>
#include "common/packed_record.h"
#include "tests/fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 16)) return 0;
    // Expand the input itself as a packed document through a small window.
    {
        const int32_t capacity = 1 + data[0] % 200;
        std::vector<uint8_t> window(static_cast<size_t>(capacity));
        const uint8_t* cursor = data + 1;
        int32_t remaining = static_cast<int32_t>(size - 1);
        while (remaining > 0) {
            const int32_t before = remaining;
            const int32_t n = pubExpandPacked(&cursor, &remaining, window.data(), capacity);
            if (n < 0 || n > capacity || remaining < 0 || cursor != data + size - remaining) std::abort();
            if (remaining == before) break;   // a run wider than the window, or a trailing escape
        }
    }
    // Pack as 80-byte records (the last one short), with the destination starting anywhere.
    std::vector<uint8_t> packed;
    uint8_t dst[kPackedRecordMax + 16];
    for (size_t at = 0; at < size; at += kPackedRecordSize) {
        const int32_t n = static_cast<int32_t>(size - at < 80 ? size - at : 80);
        const uint8_t* cursor = data + at;
        int32_t remaining = n;
        int32_t position = data[at] % kPackedRecordMax;
        std::memset(dst, 0xEE, sizeof dst);
        const int32_t start = position;
        pubPackRecord(&cursor, dst, &remaining, &position);
        if (position > kPackedRecordMax || dst[kPackedRecordMax] != 0xEE) std::abort();
        packed.insert(packed.end(), dst + start, dst + position);
        if (remaining > 0) {
            position = 0;
            pubPackRecord(&cursor, dst, &remaining, &position);
            if (remaining != 0) std::abort();
            packed.insert(packed.end(), dst, dst + position);
        }
        if (cursor != data + at + n) std::abort();
    }
    std::vector<uint8_t> expanded(size + 256);
    const uint8_t* cursor = packed.data();
    int32_t remaining = static_cast<int32_t>(packed.size());
    const int32_t n = pubExpandPacked(&cursor, &remaining, expanded.data(), static_cast<int32_t>(expanded.size()));
    if (remaining != 0 || static_cast<size_t>(n) != size || std::memcmp(expanded.data(), data, size) != 0) std::abort();
    return 0;
}
