// The site columns a published SharePoint item carries, by name: the publisher creates and fills
// them, the reader asks for them and reads them back. Every column is "QEL" and a word, the
// package property word where one exists; a listed row names its field "ows_" and the column.
// The names are spelled here alone.
#pragma once
#include <cstddef>
#include <string_view>

enum class SiteColumn {
    abstract, creation, creationNumeric, description, encoding, encodingOffset, expiration, expirationNumeric,
    maximumLength, mimeType, nameValuePairs, position, publisherAlias, subType, type, version
};

inline constexpr std::string_view kSiteColumnPrefix = "QEL";
inline constexpr std::string_view kSiteColumnNames[] = {
    "QELabstract",           "QELcreationDatetime",          "QELcreationDatetimeNumeric", "QELdescription",
    "QELencoding",           "QELencodingOffset",            "QELexpirationDatetime",      "QELexpirationDatetimeNumeric",
    "QELmaximumLength",      "QELmimeType",                  "QELnameValuePairs",          "QELposition",
    "QELpublisherAlias",     "QELsubType",                   "QELtype",                    "QELversion"};
static_assert(std::size(kSiteColumnNames) == static_cast<size_t>(SiteColumn::version) + 1);

// The column's name.
constexpr std::string_view siteColumn(SiteColumn c) { return kSiteColumnNames[static_cast<size_t>(c)]; }
// Its word: the name without the prefix, as a listed row's field is read.
constexpr std::string_view siteColumnWord(SiteColumn c) { return siteColumn(c).substr(kSiteColumnPrefix.size()); }

constexpr bool eachNamePrefixed() {
    for (std::string_view n : kSiteColumnNames)
        if (n.substr(0, kSiteColumnPrefix.size()) != kSiteColumnPrefix) return false;
    return true;
}
static_assert(eachNamePrefixed());
