// The keys of a member's property text in a package archive (" __key__=value", a flag as
// " __key__"), spelled here once: the writers take the spelling from this table, the readers
// find a key in it whatever its case (a stored text may come from another writer).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "pkgio/entry_versions.h"

enum class PropertyKey : uint8_t {
    Type, Version, Desc, Mime, MimeType, Maxl, Nobs, RefType, Viewer, CsvSep, CsvNoV, CsvNoL, CsvU8, Coll,
    BodyCount, FsCount, Body, Frameset, Frame, Contents, Pages, Url, Encoding, EncodingOffset,
};

// What follows a key.
enum class PropertyValue : uint8_t { Word, Integer, Text, Flag };

struct PropertyKeyRow {
    PropertyKey key;
    std::string_view name;   // as written, without the underscores
    PropertyValue value;
};

inline constexpr PropertyKeyRow kPropertyKeys[] = {
    {PropertyKey::Type, "type", PropertyValue::Word},
    {PropertyKey::Version, "version", PropertyValue::Integer},
    {PropertyKey::Desc, "desc", PropertyValue::Text},
    {PropertyKey::Mime, "mime", PropertyValue::Text},
    {PropertyKey::MimeType, "mimetype", PropertyValue::Text},
    {PropertyKey::Maxl, "maxl", PropertyValue::Integer},
    {PropertyKey::Nobs, "nobs", PropertyValue::Integer},
    {PropertyKey::RefType, "refType", PropertyValue::Word},
    {PropertyKey::Viewer, "viewer", PropertyValue::Word},
    {PropertyKey::CsvSep, "csvsep", PropertyValue::Text},
    {PropertyKey::CsvNoV, "csvnov", PropertyValue::Flag},
    {PropertyKey::CsvNoL, "csvnol", PropertyValue::Flag},
    {PropertyKey::CsvU8, "csvu8", PropertyValue::Flag},
    {PropertyKey::Coll, "coll", PropertyValue::Integer},
    {PropertyKey::BodyCount, "bodyCount", PropertyValue::Integer},
    {PropertyKey::FsCount, "fsCount", PropertyValue::Integer},
    {PropertyKey::Body, "body", PropertyValue::Flag},
    {PropertyKey::Frameset, "frameset", PropertyValue::Flag},
    {PropertyKey::Frame, "frame", PropertyValue::Flag},
    {PropertyKey::Contents, "contents", PropertyValue::Flag},
    {PropertyKey::Pages, "pages", PropertyValue::Flag},
    {PropertyKey::Url, "url", PropertyValue::Text},
    {PropertyKey::Encoding, "encoding", PropertyValue::Text},
    {PropertyKey::EncodingOffset, "encodingOffset", PropertyValue::Integer},
};

constexpr bool propertyKeysInOrder() {
    for (size_t i = 0; i < std::size(kPropertyKeys); ++i)
        if (static_cast<size_t>(kPropertyKeys[i].key) != i) return false;
    return true;
}
static_assert(propertyKeysInOrder(), "a row of kPropertyKeys out of the enum's order");
static_assert(std::size(kPropertyKeys) == static_cast<size_t>(PropertyKey::EncodingOffset) + 1);

// The key as written, without the underscores.
constexpr std::string_view propertyKeyName(PropertyKey key) { return kPropertyKeys[static_cast<size_t>(key)].name; }

// The key as it stands in the text: "__name__".
inline std::string propertyKeyText(PropertyKey key) {
    std::string text = "__";
    text.append(propertyKeyName(key));
    text.append("__");
    return text;
}

// The key a stored name ("__NOBS__", "__nobs__") stands for, compared without regard to case;
// none for a name that is no key of the table.
std::optional<PropertyKey> propertyKeyFind(std::string_view storedName);
