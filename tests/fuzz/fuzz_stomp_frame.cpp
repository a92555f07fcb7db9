// STOMP frames as a broker might send them: parsing never reads out of bounds, every complete
// frame consumes what it says, and a frame built from a parsed one parses back to the same.
#include <cstdlib>
#include <string_view>
#include "host/queue/stomp_frame.h"

using namespace qelqueue::stomp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (int frames = 0; frames < 64 && !in.empty(); ++frames) {
        Frame f;
        size_t used = 0;
        std::string why;
        Parse p = parseFrame(in, f, used, why);
        if (p != Parse::Complete) break;
        if (used == 0 || used > in.size()) std::abort();
        if (f.command != "CONNECT" && f.command != "CONNECTED") {
            std::string again = buildFrame(f.command, f.headers, f.body, false);
            Frame g;
            size_t used2 = 0;
            if (parseFrame(again, g, used2, why) != Parse::Complete || g.command != f.command || g.body != f.body ||
                g.headers != f.headers)
                std::abort();
        }
        in.remove_prefix(used);
    }
    return 0;
}
