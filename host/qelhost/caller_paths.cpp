#include "host/qelhost/caller_paths.h"
#include <strings.h>
#include <cctype>
#include <filesystem>

namespace qelhost {

namespace fs = std::filesystem;

bool isUrl(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon < 2) return false;
    for (size_t i = 0; i < colon; ++i)
        if (!std::isalnum(static_cast<unsigned char>(text[i])) && text[i] != '+' && text[i] != '-' && text[i] != '.')
            return false;
    return true;
}

std::string fromCallerFolder(const std::string& location) {
    if (location.empty() || isUrl(location) || strncasecmp(location.c_str(), "fileref:", 8) == 0 ||
        strcasecmp(location.c_str(), "TEMPFILE") == 0 || fs::path(location).is_absolute())
        return location;
    std::error_code ec;
    fs::path absolute = fs::absolute(location, ec);
    return ec ? location : absolute.lexically_normal().string();
}

}  // namespace qelhost
