// The URL rule of the WebDAV transports.
#include "common/web_url.h"
#include "common/journal_message.h"

namespace {

bool startsNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string pubWebUrlProblem(std::string_view url) {
    size_t rest = 0;
    if (startsNoCase(url, "http://")) rest = 7;
    else if (startsNoCase(url, "https://")) rest = 8;
    else return "it must begin with http:// or https://";
    for (unsigned char c : url) {
        if (c == ' ') return "it holds a blank (write it as %20)";
        if (c < 0x20 || c == 0x7f) return "it holds a control character";
        if (c == '?' || c == '#') return "it holds a query or fragment ('?' or '#'; write them as %3F and %23)";
    }
    std::string_view authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host.empty() || host.front() == ':') return "it names no host";
    return {};
}

StatusCode pubCheckWebUrl(Journal* journal, std::string_view url) {
    std::string problem = pubWebUrlProblem(url);
    if (problem.empty()) return 0;
    std::string shown = pubUrlWithoutUserInfo(url);
    pubJournalMessage(journal, 4, PUB_E_WEB_URL,
                      {insText(shown.data(), static_cast<int64_t>(shown.size())),
                       insText(problem.data(), static_cast<int64_t>(problem.size()))});
    return PUB_E_WEB_URL;
}

StatusCode pubCheckWebLocation(UriExtension* uris, int32_t encoding, Journal* journal, std::string_view url) {
    Uri* uri = uris->parse(uris, encoding, url.data(), static_cast<int64_t>(url.size()), journal);
    if (!uri) {
        if (StatusCode st = pubCheckWebUrl(journal, url)) return st;   // says why
        return pubJournalFailureStatus(journal);
    }
    bool web = uri->kind == kUriHttp || uri->kind == kUriHttps;
    uri->release(uri);
    if (!web) return VX_E_NOT_SUPPORTED;
    return pubCheckWebUrl(journal, url);
}

std::string pubUrlWithoutUserInfo(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    size_t hostStart = scheme + 3;
    size_t hostEnd = url.find_first_of("/?#", hostStart);
    std::string_view authority = url.substr(hostStart, hostEnd == std::string_view::npos ? url.npos : hostEnd - hostStart);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, hostStart));
    out.append(url.substr(hostStart + at + 1));
    return out;
}
