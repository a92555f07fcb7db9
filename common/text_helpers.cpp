// Byte-text and number helpers.
#include "common/text_helpers.h"
#include <cstring>
#include "common/host_services.h"
#include "common/module_globals.h"

namespace {

// Plain char may be signed: without the cast a byte such as 0xE9 could index a 256-entry table at
// -23.
inline uint8_t u8(char c) { return static_cast<uint8_t>(c); }

// A missing control block, process context or property record counts as a single-byte session.
bool multiByteSession() {
    const HostControlBlock* control = qelControl();
    if (!control || !control->processContext) return false;
    const EncodingProperties* props = control->processContext->encodingProperties;
    return props && props->multiByte != 0;
}

}  // namespace

int64_t pubTextLength(const char* text) { return text ? static_cast<int64_t>(std::strlen(text)) : 0; }

int32_t pubEqualNoCase(const char* a, int32_t aLength, const char* b, int32_t bLength) {
    if (aLength != bLength) return 0;
    // Two empty texts are equal before either pointer is read, so both may be null here.
    if (aLength <= 0) return 1;
    if (multiByteSession()) return vxTextEqualNoCase(a, aLength, b, bLength);
    const uint8_t* fold = qelControl()->caseFold;
    for (int32_t i = 0; i < aLength; ++i)
        if (fold[u8(a[i])] != fold[u8(b[i])]) return 0;
    return 1;
}

int32_t pubFindChar(const char* text, int32_t length, int ch) {
    if (!text || length <= 0) return -1;
    const void* p = std::memchr(text, static_cast<uint8_t>(ch), static_cast<size_t>(length));
    return p ? static_cast<int32_t>(static_cast<const char*>(p) - text) : -1;
}

// A text made up of ch alone and an empty one both give -1.
int32_t pubSkipChar(const char* text, int32_t length, int ch) {
    if (!text || length <= 0) return -1;
    const uint8_t c = static_cast<uint8_t>(ch);
    for (int32_t i = 0; i < length; ++i)
        if (u8(text[i]) != c) return i;
    return -1;
}

int32_t arcFindNotInSet(const char* text, int32_t length, const char* set, int32_t setLength) {
    // Decided before the text is looked at, so an empty set gives 0 even for an empty text.
    if (!set || setLength <= 0) return 0;
    // One flag per byte value, so each text byte costs one lookup however long the set is.
    bool in[256] = {};
    for (int32_t i = 0; i < setLength; ++i) in[u8(set[i])] = true;
    for (int32_t i = 0; text && i < length; ++i)
        if (!in[u8(text[i])]) return i;
    return -1;
}

int64_t pubTrimmedLength(const char* text, int64_t length) {
    if (!text || length <= 0) return 0;
    while (length > 0 && text[length - 1] == ' ') --length;
    return length;
}

void pubCopyPadded(const char* source, int32_t sourceLength, char* field, int32_t width) {
    if (!field || width <= 0) return;
    // n stays within 0 to width, so the fill below never gets a negative size; a null source
    // leaves the whole field blank.
    int32_t n = (!source || sourceLength <= 0) ? 0 : (sourceLength < width ? sourceLength : width);
    if (n > 0) std::memmove(field, source, static_cast<size_t>(n));
    std::memset(field + n, ' ', static_cast<size_t>(width - n));
}

void pubJustify(char* text, int32_t width, int how, int32_t* contentLength, int32_t* contentStart) {
    int32_t lead = 0;
    while (text && lead < width && text[lead] == ' ') ++lead;
    // Null, all-blank and zero-width fields end here, so the backward scan below is sure to meet a
    // non-blank byte at lead or after it.
    if (!text || lead >= width) {
        if (contentLength) *contentLength = 0;
        if (contentStart) *contentStart = 0;
        return;
    }
    int32_t last = width - 1;
    while (text[last] == ' ') --last;
    const int32_t length = last - lead + 1;
    int32_t start = lead;
    switch (how) {
        case 'L': case 'l': start = 0; break;
        case 'R': case 'r': start = width - length; break;
        // An odd spare blank goes to the right: 3 bytes in a width of 8 start at 2.
        case 'C': case 'c': start = (width - length) / 2; break;
        default: break;
    }
    if (start != lead) {
        std::memmove(text + start, text + lead, static_cast<size_t>(length));
        // blank what the content vacated
        if (start < lead) {
            // Blanking starts after the moved content or at its old start, whichever is later.
            // With lead 2, length 4 and start 0, only positions 4 and 5 are cleared.
            int32_t from = start + length > lead ? start + length : lead;
            std::memset(text + from, ' ', static_cast<size_t>(lead + length - from));
        } else {
            // The mirror case: with lead 0, length 4 and start 2, positions 0 and 1 are cleared
            // and the moved bytes stay.
            int32_t to = lead + length < start ? lead + length : start;
            std::memset(text + lead, ' ', static_cast<size_t>(to - lead));
        }
    }
    if (contentLength) *contentLength = length;
    if (contentStart) *contentStart = start;
}

int32_t pubJoinTexts(char* buffer, int32_t capacity, int32_t separator, std::span<const PubTextPiece> pieces) {
    if (!buffer) return 0;
    const bool terminate = capacity < 0;
    // Widened before negating, since the lowest int32_t has no positive counterpart. A capacity of
    // -10 leaves 9 bytes for text and one for the NUL; -1 leaves room for the NUL alone.
    const int64_t usable = terminate ? -static_cast<int64_t>(capacity) - 1 : capacity;
    int64_t written = 0;
    for (size_t i = 0; i < pieces.size() && written < usable; ++i) {
        const PubTextPiece& p = pieces[i];
        int64_t n = (p.text && p.length > 0) ? p.length : 0;
        if (n > usable - written) n = usable - written;
        if (n > 0) std::memcpy(buffer + written, p.text, static_cast<size_t>(n));
        written += n;
        // An empty piece still gets its separator: "a", "" and "b" with a comma give "a,,b". A
        // cut-off result may end in a separator.
        if (separator >= 0 && i + 1 < pieces.size() && written < usable)
            buffer[written++] = static_cast<char>(separator);
    }
    if (terminate)
        buffer[written] = '\0';
    else if (written < usable)
        std::memset(buffer + written, ' ', static_cast<size_t>(usable - written));
    return static_cast<int32_t>(written);
}

StatusCode pubFormatIntField(int32_t value, char* field, int32_t width) {
    if (!field || width <= 0) return VX_E_FIELD_OVERFLOW;
    // Room for ten digits and a sign.
    char digits[12];
    int n = 0;
    int64_t v = value;   // the most negative value has no positive int32 counterpart
    const bool negative = v < 0;
    if (negative) v = -v;
    // Runs at least once, so 0 yields one digit; digits are collected lowest first.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (negative) digits[n++] = '-';
    if (n > width) {
        std::memset(field, '*', static_cast<size_t>(width));
        return VX_E_FIELD_OVERFLOW;
    }
    std::memset(field, ' ', static_cast<size_t>(width - n));
    // Reverses the digits from the right edge: -42, held as "24-", fills a width of 5 as two
    // blanks and "-42".
    for (int i = 0; i < n; ++i) field[width - 1 - i] = digits[i];
    return 0;
}
