// The session locale's converter of UTF-8 response bodies: any bytes in any two pieces convert
// cleanly or fail with a status, and whatever converts whole converts the same in pieces. The
// first byte picks where the body is cut.
#include <cstdlib>
#include <string>
#include "tests/fuzz/fuzz_host.h"

namespace {

StatusCode convert(TextConverter* c, const std::string& body, size_t cut, std::string& out) {
    c->reset(c);
    out.clear();
    for (auto [from, to] : {std::pair<size_t, size_t>{0, cut}, {cut, body.size()}}) {
        std::string room((to - from) * 4 + 8, '\0');
        int64_t written = 0;
        StatusCode st = c->convert(c, body.data() + from, static_cast<int64_t>(to - from), room.data(),
                                   static_cast<int64_t>(room.size()), &written, nullptr);
        if (st) return st;
        if (written < 0 || static_cast<size_t>(written) > room.size()) std::abort();
        out.append(room.data(), static_cast<size_t>(written));
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    TextConverter* c = fuzzHost().control()->locale->fromResponseBody;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t cut = body.empty() ? 0 : data[0] % (body.size() + 1);
    std::string whole, pieces;
    StatusCode wholeStatus = convert(c, body, body.size(), whole);
    StatusCode pieceStatus = convert(c, body, cut, pieces);
    if (wholeStatus == 0 && (pieceStatus != 0 || pieces != whole)) std::abort();
    c->reset(c);
    return 0;
}
