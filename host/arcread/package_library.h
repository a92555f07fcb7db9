// The library engine ARC64QPK: a libref over the data sets of a package archive (see
// package_library.cpp). Registered with the data services' registerLibraryEngine.
#pragma once
#include <string>
#include <string_view>
#include "common/host_service_types.h"

namespace qelhost::arcread {

// Makes the package's data sets (those of the nested package NESTED="prefix" names) the data
// sets of a fresh directory; a damaged image fails the whole assignment with ARC_E_DATA.
StatusCode openPackageLibrary(HostSession* session, std::string_view path, HostScanner* options, std::string& directory);
// Removes a directory made by openPackageLibrary.
void releasePackageLibrary(const std::string& directory);

}  // namespace qelhost::arcread
