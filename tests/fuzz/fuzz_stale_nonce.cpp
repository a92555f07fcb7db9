// The stale-nonce watch over header lines from a server: any lines, cut anywhere, never fault;
// the loop is seen at the second answer whose challenge says stale=true and stays seen, and a
// line is refused only then.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include "host/net_shared/stale_nonce.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    qelnet::StaleNonceWatch watch;
    bool ended = false;   // the transfer would have ended at the first refused line
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        bool going = watch.see(text.substr(start, end - start));
        if (!ended) {
            if (going == watch.looped()) std::abort();
            ended = !going;
        }
        if (ended && !watch.looped()) std::abort();
        start = end + 1;
    }
    watch.reset();
    if (watch.looped()) std::abort();
    return 0;
}
