// URL parts of the WebDAV transports: decoded paths and escaped segments.
#include "webio/dav_url.h"
#include "common/percent_decode.h"
#include "common/percent_encode.h"

std::string webDecodedPath(std::string_view href) {
    PubUrl u = PubUrl::parse(href);
    std::string out = pubPercentDecoded(u.hasScheme && u.path.empty() ? std::string_view("/") : u.path);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string webEscapeSegment(std::string_view name) { return pubPercentEncoded(name, pubUnreserved); }
