// Filerefs assigned from host code, for host programs and tests.
#pragma once
#include <string>
#include <string_view>
#include "common/host_service_types.h"

namespace qelhost::data {

// Filerefs assigned from host code (same table as the services).
StatusCode assignFileref(std::string_view fileref, std::string_view path, std::string_view engine = "DISK");
StatusCode clearFileref(std::string_view fileref);
std::string filerefPath(std::string_view fileref);   // empty when not assigned
// For host code that assigns on the services' behalf: an 8-byte field, blank or NUL for a
// generated name (written back), engine "DISK" or "TEMP".
StatusCode assignFilerefField(char* fileref8, std::string_view path, std::string_view engine);

}  // namespace qelhost::data
