// A name from outside used as a path below a folder. Header-only: the host layer uses it too.
#pragma once
#include <string_view>

// True when `name` stays below the folder it is joined to: relative (no leading '/' or '\', no
// drive prefix such as "C:"), no empty, "." or ".." part between '/' or '\', no NUL byte.
inline bool pubSafeRelativePath(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;   // drive letter
    if (name.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}
