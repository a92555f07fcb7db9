// The library engine ARC64QPK: a libref over the data sets of a package archive (see
// package_library.cpp). Registered with the data services' registerLibraryEngine.
#pragma once
#include <string>
#include <string_view>
#include "common/host_service_types.h"

namespace qelhost::arcread {

// Checks the archive (and the nested package NESTED="prefix" names) and hands out a fresh
// directory for the library.
StatusCode openPackageLibrary(HostSession* session, std::string_view path, HostScanner* options, std::string& directory);
// On the library's first use: makes every data set image of the package a data set of the
// directory. A damaged image gives ARC_E_DATA, which every use of the library then answers.
StatusCode fillPackageLibrary(const std::string& directory);
// Removes a directory made by openPackageLibrary.
void releasePackageLibrary(const std::string& directory);

}  // namespace qelhost::arcread
