// One split of a URL into its parts, for every transport and the host: "scheme://" then the
// authority ("user:password@host:port", the host in brackets when it is an IPv6 literal) up to
// the first '/', '?' or '#', then the path up to a '?' or '#', then the query and fragment.
// The parts are views of the text given, never decoded: what a caller compares or sends
// decoded it decodes itself. A text without "://" has no scheme or authority: it is all path
// (a relative href, a queue name). The login is split at the last '@' of the authority, so a
// password may hold '@'; shown() never holds it. Header-only: the host layer uses it too.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "common/name_rules.h"

struct PubUrl {
    std::string_view text;        // all of it
    std::string_view scheme;      // before "://"; empty when there is none
    std::string_view authority;   // after "://", before the first '/', '?' or '#'
    std::string_view login;       // before the authority's last '@'; empty without one
    std::string_view user;        // the login before its first ':'
    std::string_view password;    // the login after its first ':'
    std::string_view server;      // the authority after the login: host and port
    std::string_view host;        // after the login, before the port; IPv6 brackets kept
    std::string_view port;        // after the host's ':'; empty without one
    std::string_view path;        // from the first '/' after the authority, before '?' or '#'
    std::string_view tail;        // the query and fragment, from the '?' or '#' on
    bool hasScheme = false;       // "://" was found
    bool hasLogin = false;        // the authority holds an '@'

    static PubUrl parse(std::string_view text);

    // "scheme://authority" as written, the login included (empty without a scheme).
    std::string_view origin() const;
    // The text without "login@": the form a message or a header names the URL by.
    std::string shown() const;
    // The origin, or the whole text when it has no scheme (a site URL's place for its paths).
    std::string_view originOrText() const { return hasScheme ? origin() : text; }
    // All after "://" (a queue location's "WORD://PATH" names its path so); the text without one.
    std::string_view afterScheme() const { return hasScheme ? text.substr(scheme.size() + 3) : text; }
    // The path with the query and fragment after it, as written.
    std::string_view fromPath() const { return text.substr(static_cast<size_t>(path.data() - text.data())); }
    // The origin followed by another path.
    std::string withPath(std::string_view newPath) const;
    // The URL up to and including the '/' before its last segment (one trailing '/' not
    // counted); the origin and "/" when the path has no segment.
    std::string parent() const;
    // The last path segment as written (pubLastSegment of the path).
    std::string_view lastSegment() const;
    // The path's segments as written; a trailing '/' ends the last one, any other empty
    // segment is kept (empty) so that a caller can refuse it.
    std::vector<std::string_view> segments() const;
};

// The URL without "user:password@", for messages: PubUrl::parse(url).shown().
std::string pubUrlWithoutUserInfo(std::string_view url);

namespace pub_url_detail {

// Host and port of "host:port" after the login; a ':' inside IPv6 brackets is the host's.
inline void splitServer(std::string_view server, PubUrl* u) {
    size_t colon = server.rfind(':');
    if (colon == std::string_view::npos || server.find(']', colon) != std::string_view::npos) {
        u->host = server;
        return;
    }
    u->host = server.substr(0, colon);
    u->port = server.substr(colon + 1);
}

}  // namespace pub_url_detail

inline PubUrl PubUrl::parse(std::string_view text) {
    PubUrl u;
    u.text = text;
    size_t pathStart = 0;
    if (size_t sep = text.find("://"); sep != std::string_view::npos) {
        u.hasScheme = true;
        u.scheme = text.substr(0, sep);
        size_t start = sep + 3;
        size_t end = text.find_first_of("/?#", start);
        if (end == std::string_view::npos) end = text.size();
        u.authority = text.substr(start, end - start);
        pathStart = end;
        size_t at = u.authority.rfind('@');
        std::string_view server = u.authority;
        if (at != std::string_view::npos) {
            u.hasLogin = true;
            u.login = u.authority.substr(0, at);
            server = u.authority.substr(at + 1);
            size_t colon = u.login.find(':');
            u.user = u.login.substr(0, colon);
            if (colon != std::string_view::npos) u.password = u.login.substr(colon + 1);
        }
        u.server = server;
        pub_url_detail::splitServer(server, &u);
    }
    std::string_view rest = text.substr(pathStart);
    size_t cut = rest.find_first_of("?#");
    u.path = rest.substr(0, cut);
    if (cut != std::string_view::npos) u.tail = rest.substr(cut);
    return u;
}

inline std::string_view PubUrl::origin() const {
    if (!hasScheme) return {};
    return text.substr(0, static_cast<size_t>(authority.data() + authority.size() - text.data()));
}

inline std::string PubUrl::shown() const {
    if (!hasLogin) return std::string(text);
    std::string out(text.substr(0, static_cast<size_t>(authority.data() - text.data())));
    out.append(text.substr(static_cast<size_t>(authority.data() - text.data()) + login.size() + 1));
    return out;
}

inline std::string PubUrl::withPath(std::string_view newPath) const {
    std::string out(origin());
    out.append(newPath);
    return out;
}

inline std::string PubUrl::parent() const { return withPath(std::string(pubParentFolder(path)) + "/"); }

inline std::string_view PubUrl::lastSegment() const { return pubLastSegment(path); }

inline std::vector<std::string_view> PubUrl::segments() const {
    std::vector<std::string_view> out;
    std::string_view p = path;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return out;
    for (size_t start = 0;;) {
        size_t end = p.find('/', start);
        out.push_back(p.substr(start, end == std::string_view::npos ? p.npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

inline std::string pubUrlWithoutUserInfo(std::string_view url) { return PubUrl::parse(url).shown(); }
