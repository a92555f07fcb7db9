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

}  // namespace qelhost::data
