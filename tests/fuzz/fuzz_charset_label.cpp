// The charset label of an HTML body: any bytes give 0 or the offset of a name that is the
// recorded encoding, inside the scanned head. The first byte picks the recorded name.
#include <cctype>
#include <cstdlib>
#include <string_view>
#include "host/publish/charset_label.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    static constexpr std::string_view kNames[] = {"utf-8", "ISO-8859-1", "x", "windows-1252"};
    const std::string_view encoding = kNames[data[0] % 4];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const int32_t at = qelhost::publish::charsetLabelOffset(text, encoding);
    if (at == 0) return 0;
    if (at < 0 || static_cast<size_t>(at) + encoding.size() > text.size() || at + encoding.size() > 64 * 1024)
        std::abort();
    for (size_t i = 0; i < encoding.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[static_cast<size_t>(at) + i])) !=
            std::tolower(static_cast<unsigned char>(encoding[i])))
            std::abort();
    return 0;
}
