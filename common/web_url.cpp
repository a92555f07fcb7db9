// The URL rule of the WebDAV transports.
#include "common/web_url.h"
#include "common/journal_message.h"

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
    // A failed parse still runs the rule, whose message gives the reason; only a URL the rule
    // passes ends with the status taken from the journal.
    if (!uri) {
        if (StatusCode st = pubCheckWebUrl(journal, url)) return st;   // says why
        return pubJournalFailureStatus(journal);
    }
    // The kind is read before the release, after which uri must not be touched.
    bool web = uri->kind == kUriHttp || uri->kind == kUriHttps;
    uri->release(uri);
    if (!web) return VX_E_NOT_SUPPORTED;
    // Parsing alone is not enough: the rule also refuses a query or a fragment.
    return pubCheckWebUrl(journal, url);
}
