// Where an HTML body names its own character set, so that a reader that converts the body into
// another encoding can put the new name in place of the old one.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qelhost::publish {

// The byte offset of the name that the XML declaration's encoding or the first meta tag's
// charset= gives, when that name is `encoding` (in any case); 0 when the text names none or
// another one. Comments are skipped.
int32_t charsetLabelOffset(std::string_view text, std::string_view encoding);

// The same for the file of a viewer or an HTML piece (source kind 1 a path, 2 a fileref name),
// read up to a bound; 0 when the file cannot be read.
int32_t fileCharsetLabelOffset(const std::string& location, int32_t sourceKind, std::string_view encoding);

}  // namespace qelhost::publish
