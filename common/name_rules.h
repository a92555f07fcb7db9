// The one rule for a name from outside that becomes a name below a folder (a file, an archive
// member, a resource, a list item), and the cuts that take a name from a path. Every writer and
// reader asks these, so a name one transport stores another can read back and none leaves the
// folder it is written into. Header-only: the host layer uses it too.
//
// - A name is one part of a path: not empty, not "." or "..", no '/' or '\' (a folder separator
//   here or on another system), no NUL or other control byte, at most kNameMaxBytes bytes (what
//   a file system here takes, so that a retrieve can write what a publish stored).
// - A relative path is names joined by single '/' (so no empty, "." or ".." part, no '\'),
//   beginning with neither '/' nor a drive prefix ("C:", absolute where there are drives). An
//   archive member name is one: the archive engine asks it of every member it writes, up to
//   0xffff bytes in all.
// - Names read from a stored package or a server (NameFrom::stored) may hold control bytes other
//   than NUL: they stay below the folder, and what shows or writes them makes them '_'
//   (pubFileNameText). Names a publish stores (NameFrom::publish) hold none.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t kNameMaxBytes = 255;

enum class NameFrom : uint8_t { publish, stored };

// A drive prefix ("C:"): it makes a path absolute on the systems that have drives.
inline bool pubHasDrivePrefix(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

namespace pub_name_detail {

inline std::string at(size_t i) { return " at byte " + std::to_string(i + 1); }

// The name rule for `name`; `part` is where it begins in a path asked as a whole (npos: the
// name was asked alone).
inline std::string nameFault(std::string_view name, NameFrom from, size_t part = std::string_view::npos) {
    const bool inPath = part != std::string_view::npos;
    const size_t base = inPath ? part : 0;
    const std::string where = inPath ? at(part) : "";
    if (name.empty()) return inPath ? "it holds an empty name" + where : "the name is empty";
    if (size_t i = name.find_first_of("/\\"); i != std::string_view::npos)
        return std::string("it holds the folder separator '") + name[i] + "'" + at(base + i);
    if (name == "." || name == "..") {
        const std::string outside = "it would be written outside the current folder";
        if (!inPath) return outside;
        return "it holds a \"" + std::string(name) + "\" folder" + where + (name == ".." ? ": " + outside : "");
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == 0) return "a NUL byte in the name";
        if (from == NameFrom::publish && (c < 0x20 || c == 0x7f)) return "it holds a control character" + at(base + i);
    }
    if (name.size() > kNameMaxBytes)
        return (inPath ? "it holds a name" : "it is") + std::string(" longer than ") + std::to_string(kNameMaxBytes) + " bytes" + where;
    return {};
}

}  // namespace pub_name_detail

// Why `name` cannot be one name below a folder, or empty when it can.
inline std::string pubNameRuleFault(std::string_view name, NameFrom from = NameFrom::publish) {
    return pub_name_detail::nameFault(name, from);
}

inline bool pubSafeName(std::string_view name, NameFrom from = NameFrom::publish) {
    return pubNameRuleFault(name, from).empty();
}

// Why `path` cannot be a relative path below a folder, or empty when it can: no leading '/' or
// drive prefix, and every part between '/' a name.
inline std::string pubPathRuleFault(std::string_view path, NameFrom from = NameFrom::publish) {
    if (path.empty()) return "the name is empty";
    if (path.front() == '/') return "it begins with '/': it would be written outside the current folder";
    if (pubHasDrivePrefix(path)) return "it begins with a drive (" + std::string(path.substr(0, 2)) + ")";
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (std::string f = pub_name_detail::nameFault(path.substr(start, end - start), from, start); !f.empty()) return f;
        start = end + 1;
    }
    return {};
}

inline bool pubSafeRelativePath(std::string_view path, NameFrom from = NameFrom::publish) {
    return pubPathRuleFault(path, from).empty();
}

// The local-name cut: the name a path of any system ends in, the name an entry is stored under:
// the text after its last '/' or '\', or after a drive prefix ("C:"); empty when the path ends in
// a separator.
inline std::string_view pubLocalName(std::string_view path) {
    if (size_t cut = path.find_last_of("/\\"); cut != std::string_view::npos) return path.substr(cut + 1);
    return pubHasDrivePrefix(path) ? path.substr(2) : path;
}

// The last segment of a stored path or a URL's path, whose only separator is '/': the text after
// its last '/', one trailing '/' not counted; the whole text without a '/'.
inline std::string_view pubLastSegment(std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The parent-folder cut, its counterpart: what comes before the last segment, without the '/'
// between them; empty when the path has one segment.
inline std::string_view pubParentFolder(std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}
