// URL parts of the WebDAV transports: shown URLs, decoded paths and escaped segments.
#include "webio/dav_url.h"
#include "common/percent_decode.h"
#include "common/web_url.h"

std::string davStripUserInfo(std::string_view url) { return pubUrlWithoutUserInfo(url); }

std::string davDecodedPath(std::string_view href) {
    size_t scheme = href.find("://");
    if (scheme != std::string_view::npos) {
        size_t slash = href.find('/', scheme + 3);
        href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
    }
    size_t cut = href.find_first_of("?#");
    if (cut != std::string_view::npos) href = href.substr(0, cut);
    std::string out = pubPercentDecoded(href);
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
