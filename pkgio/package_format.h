// The package archive format: member names, member property texts and the package metadata
// member, shared by the archive writer and the other publishing transports.
#pragma once
#include "pkgio/property_keys.h"
#include <cstdint>
#include <string>
#include <string_view>
#include "common/status.h"
#include "common/contract/kind_words.h"

constexpr char kPackageMetaDataName[] = "PackageMetaData";
constexpr int32_t kPackageMetaDataNameLength = 15;
constexpr int32_t kPackageFormatVersion = 2;
constexpr char kPackageExtension[] = ".qpk";

// Location kind byte of by-reference package data.
constexpr uint8_t kRefLocationLocal = 1;
constexpr uint8_t kRefLocationFtp = 2;
constexpr uint8_t kRefLocationHttp = 3;
constexpr uint8_t kRefLocationOther = 4;

// Type word of an EntryKind (1..12), or null (the words: common/contract/kind_words.h).
const char* pkgEntryTypeWord(int32_t kind);
// Reference word of a ReferenceKind, "unknown" for any other value.
const char* pkgReferenceWord(int32_t kind);

// Decimal text of a signed 32-bit value, no terminator; returns the length (at most 11).
int32_t pkgFormatInt(int32_t value, char* buffer);
// The value big-endian into 8 bytes.
void pkgPutBe64(uint64_t value, uint8_t* buffer);
inline void pkgPutBe32(uint32_t value, uint8_t* buffer) {
    buffer[0] = static_cast<uint8_t>(value >> 24);
    buffer[1] = static_cast<uint8_t>(value >> 16);
    buffer[2] = static_cast<uint8_t>(value >> 8);
    buffer[3] = static_cast<uint8_t>(value);
}
inline void pkgPutBe16(uint16_t value, uint8_t* buffer) {
    buffer[0] = static_cast<uint8_t>(value >> 8);
    buffer[1] = static_cast<uint8_t>(value);
}
// Appends the value big-endian (the image forms' numbers).
inline void pkgAppendBe32(std::string& out, int32_t value) {
    uint8_t b[4];
    pkgPutBe32(static_cast<uint32_t>(value), b);
    out.append(reinterpret_cast<char*>(b), 4);
}
// Appends the value in the host's own byte order (fields the host reads back as they are).
inline void pkgAppendNative32(std::string& out, int32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }
// The value right-aligned in width characters; '*' filled and VX_E_FIELD_OVERFLOW when it does
// not fit; a null buffer or a width of 0 or less returns 0 without writing.
StatusCode pkgFormatInt64Field(int64_t value, char* buffer, int32_t width);

// How a property value is written.
enum class PropertyQuote {
    Description,   // always quoted: '"' unless the text holds '"', then '\''
    Single,        // always quoted: '\'' unless the text holds '\''
    Token,         // bare when the parser reads it back as it stands, else quoted
};
// Appends a value in the smallest form that the name/value parser reads back exactly: bare
// when allowed and possible, else quoted with the kind of quote the value does not hold. A value
// that needs no change keeps the form it always had. The parser has no escape, so a value that
// holds both kinds and cannot stand bare is quoted with the kind it holds fewer of, and those
// quotes inside are written as the other kind: it still reads back as one value and never as
// further keys.
void pkgAppendQuoted(std::string& out, std::string_view value, PropertyQuote how);

// Builds a member property text: "__type__=word" then " __key__=value" pieces.
class PropertyText {
public:
    // "__type__=" and the word; withBlank adds the blank the layouts put after the word.
    void type(std::string_view word, bool withBlank);
    void raw(std::string_view text) { text_.append(text); }
    void version(int32_t value);   // "__version__=" and the number, after type()'s blank
    // " __key__=" and the value.
    void key(PropertyKey key, std::string_view value, PropertyQuote how = PropertyQuote::Token);
    void keyInt(PropertyKey key, int64_t value);
    void flag(PropertyKey key);   // " __key__"
    void description(const char* text, int32_t length);   // " __desc__=..." when length > 0
    const std::string& text() const { return text_; }
    std::string& text() { return text_; }
private:
    std::string text_;
};
