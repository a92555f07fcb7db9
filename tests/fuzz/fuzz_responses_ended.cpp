// The count of whole responses in a 207 reply as it arrives (for the message about where a cut
// listing ended): any bytes, cut into pieces wherever the input chooses, never fault, and give
// the count that the reply read in one piece and a plain reading of the end tags give.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include "host/ext_net/http_request.h"

namespace {

// "</response>" or "</p:response>", the prefix at most 38 bytes, none of ` <>/"` in it.
int64_t plainCount(std::string_view text) {
    constexpr std::string_view tag = "response>";
    int64_t count = 0;
    for (size_t at = text.find(tag); at != std::string_view::npos; at = text.find(tag, at + 1)) {
        for (size_t k = 0; k <= 38 && k + 2 <= at; ++k) {
            std::string_view prefix = text.substr(at - k, k);
            if (text.substr(at - k - 2, 2) != "</") continue;
            if (prefix.empty() || (prefix.back() == ':' && prefix.find_first_of(" <>/\"") == std::string_view::npos)) {
                ++count;
                break;
            }
        }
    }
    return count;
}

int64_t fedInPieces(std::string_view text, std::string_view cuts) {
    qelnet::http::Exchange ex;
    size_t at = 0;
    for (unsigned char c : cuts) {
        size_t n = std::min<size_t>(c, text.size() - at);
        qelnet::http::countResponsesEnded(ex, text.substr(at, n));
        at += n;
    }
    qelnet::http::countResponsesEnded(ex, text.substr(at));
    if (ex.tail.size() > 64) std::abort();
    return ex.responsesEnded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte says how many of the next bytes are piece lengths.
    size_t cutCount = std::min<size_t>(data[0] % 16, size - 1);
    std::string_view cuts(reinterpret_cast<const char*>(data) + 1, cutCount);
    std::string_view text(reinterpret_cast<const char*>(data) + 1 + cutCount, size - 1 - cutCount);
    int64_t whole = fedInPieces(text, {});
    if (whole != plainCount(text)) std::abort();
    if (fedInPieces(text, cuts) != whole) std::abort();
    return 0;
}
