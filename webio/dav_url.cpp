// URL parts of the WebDAV transports: decoded paths and escaped segments.
#include "webio/dav_url.h"
#include "common/percent_decode.h"

std::string davDecodedPath(std::string_view href) {
    PubUrl u = PubUrl::parse(href);
    std::string out = pubPercentDecoded(u.hasScheme && u.path.empty() ? std::string_view("/") : u.path);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string davEscapeSegment(std::string_view name) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}
