// The host layer's C++ interface to its data libraries and system options, for host programs
// (qelhost) and tests. Modules use the host services of common/services/data.def.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "common/host_service_types.h"

namespace qelhost::data {

// Libraries (a libref names a directory; it is created when missing).
StatusCode assignLibrary(std::string_view libref, std::string_view directory);
StatusCode clearLibrary(std::string_view libref);
std::string libraryPath(std::string_view libref);    // empty when not assigned
// A named library engine (for example one over a package archive) turns the path and the
// options (scanner or null) given to vxLibrefAssign into the directory the library's members
// live in. fill, when given, makes the members: it runs once, on the library's first use (so a
// library nobody reads costs nothing), and a failure of it is the status of every later use.
// release, when given, is called with the directory when the libref is cleared or reassigned.
using LibraryEngineFn = StatusCode (*)(HostSession* session, std::string_view path, HostScanner* options,
                                       std::string& directory);
using LibraryEngineReleaseFn = void (*)(const std::string& directory);
using LibraryEngineFillFn = StatusCode (*)(const std::string& directory);
void registerLibraryEngine(std::string_view name, LibraryEngineFn open, LibraryEngineReleaseFn release = nullptr,
                           LibraryEngineFillFn fill = nullptr);
std::vector<std::string> listMembers(std::string_view libref, std::string_view type = "DATA");

// Host system options read by vxOptionTextGet / vxOptionNumberGet ("VALIDVARNAME", "GENERIC", ...).
void setSystemOption(std::string_view name, std::string_view value);

}  // namespace qelhost::data
