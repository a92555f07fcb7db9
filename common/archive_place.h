// What an ARCHIVE location names, judged once for every caller: qelhost's checks, its help and
// its lines, and the archive library when it opens a location. A location is a temporary file
// (none, or TEMPFILE), a fileref ("fileref:NAME"), a local path, or a URL of a scheme of the URI
// kinds (file://, ftp://, http://, https://, meta://); any other "scheme:" names a scheme no
// archive is read through. A scheme begins with a letter, holds letters, digits, '+', '-' and
// '.' only and has two characters at least, so "C:\x", "a:x.qpk" and "./a:b/x.qpk" are paths.
// Header-only: the host layer uses it too.
#pragma once
#include <strings.h>
#include <cctype>
#include <string>
#include <string_view>
#include "common/percent_decode.h"
#include "common/services/net_types.h"
#include "common/url.h"

enum class ArchivePlace { temporary, fileref, localPath, fileUrl, ftp, http, metadata, otherScheme };

// A location described. For a local path and a file: URL of this machine, `path` is the place
// on this machine (a file: URL's path decoded); folder and name split the path there, and the
// URL as written for the other URLs. A URL's last segment is a name only as it is written: one
// with an escape, a '\' or a query stays a folder's.
struct ArchiveLocation {
    ArchivePlace place = ArchivePlace::temporary;
    std::string scheme;   // a URL's (or another scheme's) name as written
    std::string path;     // on this machine; empty for every other place
    std::string folder;   // the location (or path) without the archive's name
    std::string name;     // the .qpk file the location names; empty when it names a folder

    // Nothing is exchanged with a server to read or write it.
    bool local() const {
        return place == ArchivePlace::temporary || place == ArchivePlace::fileref || place == ArchivePlace::localPath ||
               place == ArchivePlace::fileUrl;
    }
};

namespace archive_place_detail {

inline bool startsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

inline bool sameNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && startsNoCase(a, b); }

inline bool endsWithQpk(std::string_view name) {
    return name.size() > 4 && strncasecmp(name.data() + name.size() - 4, ".qpk", 4) == 0;
}

// The scheme a text begins with ("scheme:"), or empty when it begins with none.
inline std::string_view schemeOf(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon < 2 || !std::isalpha(static_cast<unsigned char>(text[0]))) return {};
    for (size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return text.substr(0, colon);
}

constexpr ArchivePlace placeOfUriKind(int32_t kind) {
    switch (kind) {
    case kUriFile: return ArchivePlace::fileUrl;
    case kUriFtp: return ArchivePlace::ftp;
    case kUriHttp:
    case kUriHttps: return ArchivePlace::http;
    case kUriMetadata: return ArchivePlace::metadata;
    default: return ArchivePlace::otherScheme;
    }
}

// A path split into its folder and the .qpk file it names (the folder as a path names it: "/"
// for the root, empty for the current folder).
inline void splitPath(std::string_view path, ArchiveLocation& out) {
    const size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!endsWithQpk(last)) {
        out.folder = path;
        return;
    }
    out.name = last;
    out.folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash == 0 ? 1 : slash);
}

// An ftp or http URL: its last segment is the archive's name when it ends in .qpk as written.
inline void splitUrl(std::string_view text, ArchiveLocation& out) {
    out.folder = text;
    const PubUrl url = PubUrl::parse(text);
    if (url.path.empty() || !url.tail.empty() || url.path.back() == '/') return;
    const std::string_view last = pubLastSegment(url.path);
    if (!endsWithQpk(last) || last.find_first_of("%\\") != std::string_view::npos) return;
    out.name = last;
    out.folder = text.substr(0, text.size() - last.size());
}

// A file: URL of this machine (no host, or localhost) names a path here.
inline void splitFileUrl(std::string_view text, ArchiveLocation& out) {
    const PubUrl url = PubUrl::parse(text);
    if (!(url.host.empty() || sameNoCase(url.host, "localhost")) || !url.tail.empty()) {
        out.folder = text;
        return;
    }
    out.path = pubPercentDecoded(url.path);
    splitPath(out.path, out);
}

}  // namespace archive_place_detail

inline ArchiveLocation pubDescribeArchiveLocation(std::string_view text) {
    using namespace archive_place_detail;
    ArchiveLocation out;
    out.folder = text;
    if (text.empty() || sameNoCase(text, "TEMPFILE")) return out;
    if (startsNoCase(text, "fileref:")) {
        out.place = ArchivePlace::fileref;
        return out;
    }
    const std::string_view scheme = schemeOf(text);
    if (scheme.empty()) {
        out.place = ArchivePlace::localPath;
        out.path = text;
        out.folder.clear();
        splitPath(text, out);
        return out;
    }
    out.scheme = scheme;
    out.place = ArchivePlace::otherScheme;
    if (text.substr(scheme.size(), 3) != "://") return out;
    for (const UriScheme& s : kUriSchemes)
        if (sameNoCase(s.name, scheme)) out.place = placeOfUriKind(s.kind);
    if (out.place == ArchivePlace::fileUrl) splitFileUrl(text, out);
    if (out.place == ArchivePlace::ftp || out.place == ArchivePlace::http) splitUrl(text, out);
    return out;
}
