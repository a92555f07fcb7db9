// Hrefs as URLs and names.
#include "webio/dav_hrefs.h"
#include <algorithm>
#include <vector>
#include "common/host_services.h"
#include "common/name_rules.h"
#include "common/percent_decode.h"
#include "common/shown_text.h"
#include "common/url.h"
#include "webio/dav_url.h"

namespace {

bool absolute(std::string_view href) {
    std::string_view scheme = PubUrl::parse(href).scheme;
    if (scheme.empty()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = scheme[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                                 c == '-' || c == '.'));
        if (!ok) return false;
    }
    return true;
}

// The path of an href or URL as sent: after the authority, before a query or fragment.
std::string_view rawPath(std::string_view href) {
    if (absolute(href)) return PubUrl::parse(href).path;
    return href.substr(0, href.find_first_of("?#"));
}

// Decoded segments of a path; a trailing '/' ends the last segment, any other empty segment
// is kept (empty) so that it can be refused.
std::vector<std::string> decodedSegments(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        out.push_back(pubPercentDecoded(path.substr(start, end == std::string_view::npos ? path.npos : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// The path of an href seen from a collection: relative hrefs are resolved against it.
std::string resolvedPath(std::string_view collectionUrl, std::string_view href) {
    std::string_view raw = rawPath(href);
    if (absolute(href) || (!raw.empty() && raw.front() == '/')) return std::string(raw);
    std::string base(rawPath(collectionUrl));
    if (base.empty() || base.back() != '/') base.push_back('/');
    return base + std::string(raw);
}

}  // namespace

bool webMemberHref(std::string_view collectionUrl, std::string_view href) {
    std::vector<std::string> own = decodedSegments(rawPath(collectionUrl));
    std::vector<std::string> member = decodedSegments(resolvedPath(collectionUrl, href));
    if (member.size() != own.size() + 1) return false;
    const std::string& last = member.back();
    if (last.empty() || last == "." || last == "..") return false;
    return std::equal(own.begin(), own.end(), member.begin());
}

std::string webHrefUrl(std::string_view packageUrl, std::string_view href) {
    std::string_view origin = PubUrl::parse(packageUrl).origin();
    std::string path = resolvedPath(packageUrl, href);
    std::string out(origin);
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            out.push_back('/');
            out += webEscapeSegment(pubPercentDecoded(std::string_view(path).substr(start, end - start)));
        }
        start = end + 1;
    }
    if (path.empty() || path.back() == '/') out.push_back('/');
    return out;
}

bool webSameResource(std::string_view a, std::string_view b) { return webDecodedPath(a) == webDecodedPath(b); }

std::string webLastSegment(std::string_view href) {
    return pubPercentDecoded(pubLastSegment(rawPath(href)));
}

std::string webNameFault(std::string_view name) {
    // A name that is a folder separator's work (a%2Fb decoded) is named for what it holds.
    if (std::string why = pubNameRuleFault(name, NameFrom::stored); !why.empty()) return why;
    return pubNameFault(name);
}

bool webSafeName(std::string_view name) { return webNameFault(name).empty(); }

StatusCode webRefuseName(std::string_view name) {
    const std::string why = webNameFault(name);
    vxMsgArgsSet({insText(name.data(), static_cast<int64_t>(name.size())), insText(why.data(), static_cast<int64_t>(why.size()))});
    return PUB_E_UNSAFE_NAME;
}
