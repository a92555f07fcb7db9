// What an ARCHIVE location names, decided once for every caller that must tell a local archive
// from a remote one: a temporary file (no location, or TEMPFILE), a fileref ("fileref:NAME"),
// a local path, or a URL of the kinds the archive library reads (file://, ftp://, http://,
// https://, meta://); any other "scheme:" is a scheme no archive is read through. A scheme has
// two characters at least, so "C:\x" is a path. Header-only: the host layer uses it too.
#pragma once
#include <strings.h>
#include <cctype>
#include <string_view>

enum class ArchivePlace { temporary, fileref, localPath, fileUrl, ftp, http, metadata, otherScheme };

inline ArchivePlace pubArchivePlace(std::string_view location) {
    auto startsNoCase = [&](std::string_view prefix) {
        return location.size() >= prefix.size() && strncasecmp(location.data(), prefix.data(), prefix.size()) == 0;
    };
    if (location.empty() || (location.size() == 8 && startsNoCase("TEMPFILE"))) return ArchivePlace::temporary;
    if (startsNoCase("fileref:")) return ArchivePlace::fileref;
    const size_t colon = location.find(':');
    if (colon == std::string_view::npos || colon < 2) return ArchivePlace::localPath;
    for (size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(location[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return ArchivePlace::localPath;
    }
    if (location.substr(colon, 3) != "://") return ArchivePlace::otherScheme;
    constexpr struct {
        std::string_view scheme;
        ArchivePlace place;
    } kSchemes[] = {{"file", ArchivePlace::fileUrl},  {"ftp", ArchivePlace::ftp},       {"http", ArchivePlace::http},
                    {"https", ArchivePlace::http},    {"meta", ArchivePlace::metadata}};
    for (const auto& s : kSchemes)
        if (s.scheme.size() == colon && startsNoCase(s.scheme)) return s.place;
    return ArchivePlace::otherScheme;
}

// An archive on this machine: nothing is exchanged with a server to read or write it.
inline bool pubArchiveIsLocal(ArchivePlace p) {
    return p == ArchivePlace::temporary || p == ArchivePlace::fileref || p == ArchivePlace::localPath ||
           p == ArchivePlace::fileUrl;
}
