// The data conversion runner over random programs and random bodies: a program of words drawn
// from the instruction set (and now and then a raw word), forms picked by the first byte, the
// rest the body. Every run answers a status; the measuring run and the converting run agree;
// nothing is written past the room, whether it is the measured length or less.
#include <cstdlib>
#include <cstring>
#include <vector>
#include "tests/fuzz/fuzz_host.h"
#include "host/core/host_services_impl.h"

namespace {

constexpr int32_t kForms[][3] = {{0, 0, 0}, {1, kEncodingUtf8, 0}, {2, kEncodingLatin1, 0}, {2, 30, 0}, {1, kEncodingLatin1, 0}};
constexpr size_t kFormCount = sizeof kForms / sizeof kForms[0];

// One byte of the fuzz input gives one instruction.
void instruction(uint8_t b, uint32_t raw, std::vector<uint32_t>& words) {
    const uint32_t n = b & 0x07;
    switch (b >> 3) {
    case 0: words.push_back(0x0D000000); break;
    case 1: words.push_back(0x03000000 | n); break;
    case 2: words.push_back(0x19000000 | n); break;
    case 3: words.push_back(0x05000000 | n); break;
    case 4: words.push_back(0x02000000 | n); break;
    case 5: words.push_back(0x06000000 | n); break;
    case 6: words.push_back(0x07000000 | n); break;
    case 7: words.insert(words.end(), {0x11000000, 0x86000001, 0x7F000000}); break;
    case 8: words.insert(words.end(), {0x0F000000, 0x87000001, 0x7F000000}); break;
    case 9: words.insert(words.end(), {0x11000000, 0x83000001, 0x7F000000}); break;
    case 10: words.insert(words.end(), {0x11000000, 0x82000001, 0x7F000000}); break;
    case 11: words.push_back(0x0E000000); break;
    case 12: words.push_back(0x06400000 | n); break;
    case 13: words.push_back(raw); break;
    default: break;
    }
}

StatusCode run(DataConverter& c, const std::vector<uint8_t>& body, uint32_t flags, void* out, int32_t room) {
    c.input = body.data();
    c.inputLength = static_cast<int32_t>(body.size());
    c.flags = flags;
    c.output = out;
    c.outputRoom = room;
    c.outputLength = -1;
    return hostsvc::vxDataConvRun(&c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 4096) return 0;
    fuzzHost();
    const int32_t* from = kForms[data[0] % kFormCount];
    const int32_t* to = kForms[(data[0] / kFormCount) % kFormCount];
    const size_t programBytes = std::min<size_t>(data[1] % 16, size - 2);
    std::vector<uint32_t> words;
    for (size_t i = 0; i < programBytes; ++i) {
        const uint32_t raw = uint32_t(data[2 + i]) << 24 | uint32_t(data[1]) << 8 | data[0];
        instruction(data[2 + i], raw, words);
    }
    words.push_back(0);
    const std::vector<uint8_t> body(data + 2 + programBytes, data + size);

    DataConverter c{};
    c.program = words.data();
    c.sourceForm = from;
    c.workArea = const_cast<int32_t*>(to);
    if (hostsvc::vxDataConvCreate(&c)) std::abort();

    const StatusCode measured = run(c, body, kDataConvMeasure, nullptr, 0);
    const int32_t need = c.outputLength;
    if (measured == 0 && need < 0) std::abort();
    const int32_t room = measured == 0 ? need : static_cast<int32_t>(body.size() * 2);
    constexpr size_t kGuard = 16;
    for (int32_t r : {room, room / 2}) {
        std::vector<uint8_t> out(static_cast<size_t>(r) + kGuard, 0xa5);
        const StatusCode st = run(c, body, 0, out.data(), r);
        for (size_t i = static_cast<size_t>(r); i < out.size(); ++i)
            if (out[i] != 0xa5) std::abort();   // wrote past the room
        if (measured == 0) {
            if (r == need && (st != 0 || c.outputLength != need)) std::abort();
            if (r < need && (st != VX_E_BUFFER_SMALL || c.outputLength != need)) std::abort();
        } else if (st != measured) {
            std::abort();   // the measuring run and the converting run answer apart
        }
    }
    return 0;
}
