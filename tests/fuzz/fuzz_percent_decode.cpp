// The %XX decoder: any text decodes without a fault in the lenient mode, never grows, and a
// strict decode that succeeds gives the same text as the lenient one; a strict fault names a '%'.
#include <cstdint>
#include <cstdlib>
#include <string>
#include "common/percent_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string lenient, strict;
    if (pubPercentDecode(text, lenient, PercentMode::kLenient) || lenient.size() > text.size()) std::abort();
    PercentFault f = pubPercentDecode(text, strict, PercentMode::kStrict);
    if (f ? (f.at >= text.size() || text[f.at] != '%') : strict != lenient) std::abort();
    return 0;
}
