// Finding a stored property name in the key table.
#include "pkgio/property_keys.h"
#include "common/text_helpers.h"

// Strips the two underscores from each end of a stored name and searches the key table row by row,
// ignoring case: "__NOBS__" is looked up as "NOBS" and gives Nobs.
std::optional<PropertyKey> propertyKeyFind(std::string_view storedName) {
    constexpr std::string_view kMark = "__";
    // The length must exceed four, so that the marks cannot overlap and the bare name is never
    // empty.
    if (storedName.size() <= 2 * kMark.size() || !storedName.starts_with(kMark) || !storedName.ends_with(kMark))
        return std::nullopt;
    std::string_view bare = storedName.substr(kMark.size(), storedName.size() - 2 * kMark.size());
    for (const PropertyKeyRow& row : kPropertyKeys)
        if (pubEqualNoCase(bare.data(), static_cast<int32_t>(bare.size()), row.name.data(),
                           static_cast<int32_t>(row.name.size())))
            return row.key;
    return std::nullopt;
}
