// Name/value lists: any text parses or fails cleanly, leaves the chain alone on failure, and
// frees exactly what it allocated. The first byte picks the flags.
#include <cstdlib>
#include <cstring>
#include "common/name_value.h"
#include "tests/fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HostControlBlock* control = fuzzHost().control();
    if (size == 0 || size > (1u << 20)) return 0;
    // The flags come from separate bits of this byte, except that kNvRawRest needs bits 2 to 4 all
    // set: 0x1d gives kNvInFront and kNvRawRest, while 0x0c gives no flag.
    const uint8_t pick = data[0];
    uint32_t flags = 0;
    if (pick & 1) flags |= kNvInFront;
    if (pick & 2) flags |= kNvKeepCase;
    if ((pick & 0x1c) == 0x1c) flags |= kNvRawRest;
    if (pick & 0x20) flags |= kNvPlainBraces;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const int32_t length = static_cast<int32_t>(size - 1);

    FuzzAllocator allocator;
    NameValuePair* chain = nullptr;
    const int32_t existing = 3;
    // One known pair goes in first, so that a failed parse has a chain to leave alone; existing is
    // the length of "x=1".
    if (pubParseNameValueList(&chain, control->locale->sessionEncoding, "x=1", &existing, 0, &allocator) != 0)
        std::abort();
    NameValuePair* before = chain;
    StatusCode st = pubParseNameValueList(&chain, control->locale->sessionEncoding, text, &length, flags, &allocator);
    if (st != 0) {
        // The head comparison catches a pair left in front, the next check one left behind.
        if (!statusFailed(st) || chain != before || chain->next != nullptr) std::abort();
    } else {
        for (NameValuePair* r = chain; r; r = r->next) {
            if (r->nameLength < 0 || r->name[r->nameLength] != '\0' || r->valueCount < 0) std::abort();
            for (int32_t k = 0; k < r->valueCount; ++k)
                if (r->values[k].text[r->values[k].length] != '\0') std::abort();
        }
    }
    // Needed after a failure too, because the x=1 pair is still allocated then and expectEmpty
    // would count it.
    pubFreeNameValueList(chain, &allocator);
    allocator.expectEmpty();
    return 0;
}
