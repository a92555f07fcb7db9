// Texts of the WebDAV retrieval records on the instance allocator: length + 1 bytes, NUL-terminated.
#include <cstring>
#include "common/plain_text.h"
#include "common/pub_alloc.h"
#include "webio/dav_records.h"

// Null means a negative length or no memory. Length 0 gives an empty string of one byte, and text
// is not read then.
char* webCopyText(HostAllocator* a, const char* text, int64_t length) {
    if (length < 0) return nullptr;
    auto* copy = static_cast<char*>(pubAlloc(a, length + 1, kDavTextFlags));
    if (!copy) return nullptr;
    if (length > 0) std::memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = 0;
    return copy;
}

// length must be the one the text was allocated with, as length + 1 bytes are freed. Clearing both
// makes a second call harmless.
void webFreeText(HostAllocator* a, char*& text, int32_t& length) {
    if (text) pubFree(a, text, int64_t{length} + 1, 0);
    text = nullptr;
    length = 0;
}

void webWipeFreeText(HostAllocator* a, char*& text, int32_t& length) {
    // Wiped first, since webFreeText clears the pointer and length.
    if (text) pubWipe(text, static_cast<size_t>(length));
    webFreeText(a, text, length);
}

StatusCode webReplaceText(HostAllocator* a, std::string_view v, char** text, int32_t* length) {
    // Copied before the old text is freed, so v may point into it, and without memory the old text
    // stays.
    char* copy = webCopyText(a, v.data(), static_cast<int64_t>(v.size()));
    if (!copy) return VX_E_NOMEM;
    webFreeText(a, *text, *length);
    *text = copy;
    *length = static_cast<int32_t>(v.size());
    return 0;
}
