// Names from outside as file names and as shown text: whatever the bytes, a file name made of
// them is UTF-8 without a control character (C0, DEL, C1), and so is shown text (a tab too is
// escaped there).
#include <cstdint>
#include <cstdlib>
#include <string>
#include "common/shown_text.h"

namespace {

bool cleanUtf8(std::string_view s) {
    if (pubFirstInvalidUtf8(s) != std::string_view::npos) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (pubIsControlByte(c) || pubIsC1At(s, i)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string name = pubFileNameText(text), shown = pubShownText(text);
    if (!cleanUtf8(name) || name.size() > text.size()) std::abort();
    if (!cleanUtf8(shown)) std::abort();
    // A name that is clean UTF-8 already is kept as it is.
    if (cleanUtf8(text) && name != text) std::abort();
    // A name is refused for a NUL or bytes that are no UTF-8, and for nothing else.
    const bool unfit = text.find('\0') != std::string_view::npos || pubFirstInvalidUtf8(text) != std::string_view::npos;
    if (pubNameFault(text).empty() == unfit) std::abort();
    return 0;
}
