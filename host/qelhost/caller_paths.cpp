/*
 * Resolves relative local archive paths against the process's current folder, purely as text.
 */
#include "host/qelhost/caller_paths.h"
#include <filesystem>
#include "common/archive_place.h"

namespace qelhost {

namespace fs = std::filesystem;

std::string fromCallerFolder(const std::string& location) {
    if (pubDescribeArchiveLocation(location).place != ArchivePlace::localPath || fs::path(location).is_absolute())
        return location;
    std::error_code ec;
    fs::path absolute = fs::absolute(location, ec);
    // From /w, "a/../b.qpk" becomes "/w/b.qpk"; symbolic links stay unresolved.
    return ec ? location : absolute.lexically_normal().string();
}

}  // namespace qelhost
