// Word tables, number helpers and property texts of the package archive format.
#include "pkgio/package_format.h"
#include <cstring>

// The table's words are literals, so each view's data ends with a NUL.
const char* pkgEntryTypeWord(int32_t kind) {
    // A kind without a word gives null, which must not reach PropertyText::type: a string_view
    // cannot be built from a null pointer.
    std::string_view word = entryKindWord(kind);
    return word.empty() ? nullptr : word.data();
}

const char* pkgReferenceWord(int32_t kind) {
    std::string_view word = referenceKindWord(kind);
    return word.empty() ? "unknown" : word.data();
}

// Collects the digits lowest first and then copies them out in reverse: -120 is gathered as "021"
// and written as "-120", returning 4. The buffer needs room for 11 characters.
int32_t pkgFormatInt(int32_t value, char* buffer) {
    char digits[12];
    int32_t n = 0;
    // Work in the unsigned domain so INT32_MIN prints exactly.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    int32_t length = 0;
    if (value < 0) buffer[length++] = '-';
    while (n > 0) buffer[length++] = digits[--n];
    return length;
}

// Fills from the last byte backwards, so the low byte lands in buffer[7]: 0x0102 ends in 01 02
// after six zero bytes.
void pkgPutBe64(uint64_t value, uint8_t* buffer) {
    for (int i = 7; i >= 0; --i) {
        buffer[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// Works out the digits first, so the width is checked before anything is written: -42 in width 6
// becomes three blanks and "-42", while in width 2 it becomes "**" with the overflow status.
StatusCode pkgFormatInt64Field(int64_t value, char* buffer, int32_t width) {
    if (buffer == nullptr || width <= 0) return 0;
    char digits[21];
    int32_t n = 0;
    uint64_t magnitude = value < 0 ? 0ull - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // The loop body runs at least once, so zero still yields one digit.
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    int32_t needed = n + (value < 0 ? 1 : 0);
    if (needed > width) {
        std::memset(buffer, '*', static_cast<size_t>(width));
        return VX_E_FIELD_OVERFLOW;
    }
    int32_t pos = width - needed;
    std::memset(buffer, ' ', static_cast<size_t>(pos));
    if (value < 0) buffer[pos++] = '-';
    while (n > 0) buffer[pos++] = digits[--n];
    return 0;
}

namespace {
// Decides whether a value can stand without quotes. It must be non-empty, hold no blank and not
// open with a quote, comma or bracket. A quote further in is allowed, so a"b passes.
bool readsAsToken(std::string_view v) {
    if (v.empty()) return false;
    char first = v.front();
    if (first == '\'' || first == '"' || first == ',' || first == '(' || first == '[' || first == '{' ||
        first == ')' || first == ']' || first == '}')
        return false;
    return v.find(' ') == std::string_view::npos;
}

// Replaces characters one for one, so the result is always two characters longer than the value.
void appendWithQuote(std::string& out, std::string_view value, char quote) {
    const char other = quote == '"' ? '\'' : '"';
    out.push_back(quote);
    // The parser has no escape: a quote of the enclosing kind inside would end the value and
    // let the rest be read as keys, so it is written as the other kind.
    for (char c : value) out.push_back(c == quote ? other : c);
    out.push_back(quote);
}
}  // namespace

// Tries the forms that keep the value intact first, and alters quotes only when none of them
// works. As a Token, abc stays bare, a b becomes "a b", and say "hi" becomes 'say "hi"'.
void pkgAppendQuoted(std::string& out, std::string_view value, PropertyQuote how) {
    if (how == PropertyQuote::Token && readsAsToken(value)) {
        out.append(value);
        return;
    }
    size_t doubles = 0, singles = 0;
    for (char c : value) {
        if (c == '"') ++doubles;
        if (c == '\'') ++singles;
    }
    const char preferred = how == PropertyQuote::Single ? '\'' : '"';
    const char other = preferred == '"' ? '\'' : '"';
    const size_t preferredCount = preferred == '"' ? doubles : singles;
    const size_t otherCount = preferred == '"' ? singles : doubles;
    if (preferredCount == 0) return appendWithQuote(out, value, preferred);
    if (otherCount == 0) return appendWithQuote(out, value, other);
    // Both kinds: a bare token reads back exactly when it can stand as one.
    if (readsAsToken(value)) {
        out.append(value);
        return;
    }
    // On a tie the preferred quote stays. For it's "a" b there are two double quotes and one
    // single, so single quotes enclose it and the apostrophe turns into a double quote.
    appendWithQuote(out, value, otherCount < preferredCount ? other : preferred);
}

void PropertyText::type(std::string_view word, bool withBlank) {
    text_.append(propertyKeyText(PropertyKey::Type));
    text_.push_back('=');
    text_.append(word);
    if (withBlank) text_.push_back(' ');
}

// Adds no blank of its own, so type() has to run first with withBlank set, or the two pieces run
// together.
void PropertyText::version(int32_t value) {
    char digits[12];
    text_.append(propertyKeyText(PropertyKey::Version));
    text_.push_back('=');
    text_.append(digits, static_cast<size_t>(pkgFormatInt(value, digits)));
}

// The leading blank separates this piece from the one before, so pieces can follow each other
// without a trailing blank.
void PropertyText::key(PropertyKey key, std::string_view value, PropertyQuote how) {
    text_.push_back(' ');
    text_.append(propertyKeyText(key));
    text_.push_back('=');
    pkgAppendQuoted(text_, value, how);
}

void PropertyText::keyInt(PropertyKey key, int64_t value) {
    char field[32];
    // A 64-bit value needs at most 20 characters, so 32 can't overflow and the status can be
    // ignored; the padding blanks are stripped below.
    pkgFormatInt64Field(value, field, 32);
    std::string_view digits(field, 32);
    digits.remove_prefix(digits.find_first_not_of(' '));
    text_.push_back(' ');
    text_.append(propertyKeyText(key));
    text_.push_back('=');
    text_.append(digits);
}

void PropertyText::flag(PropertyKey key) {
    text_.push_back(' ');
    text_.append(propertyKeyText(key));
}

void PropertyText::description(const char* text, int32_t length) {
    if (text == nullptr || length <= 0) return;
    key(PropertyKey::Desc, std::string_view(text, static_cast<size_t>(length)), PropertyQuote::Description);
}
