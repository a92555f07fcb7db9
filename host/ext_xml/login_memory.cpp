// The run's memory of server logins (see login_memory.h).
#include "host/ext_xml/login_memory.h"
#include <curl/curl.h>
#include <algorithm>
#include <mutex>
#include <set>
#include "common/services/net_types.h"
#include "host/core/host_services_impl.h"

namespace qelnet {
namespace {

// Keeps, for the life of the process, which servers asked for Digest and which were already named
// in a clear-password warning. Both sets hold origins built by urlOrigin, so URLs that differ in
// path, in the host's letter case or in a spelled-out default port share one entry. One mutex
// guards both sets, and the functions that touch them take it themselves.
struct Memory {
    std::mutex mutex;
    std::set<std::string> digest;    // origins that asked for Digest
    std::set<std::string> warned;    // origins told of a clear password
};
Memory& memory() {
    static Memory m;
    return m;
}

std::string part(CURLU* u, CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u, which, &text, which == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool loopback(const std::string& host) {
    return host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost";
}

}  // namespace

std::string urlOrigin(CURLU* parsed) {
    return lower(part(parsed, CURLUPART_SCHEME)) + "://" + lower(part(parsed, CURLUPART_HOST)) + ":" +
           part(parsed, CURLUPART_PORT);
}

std::string urlOrigin(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string origin;
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) origin = urlOrigin(u);
    curl_url_cleanup(u);
    return origin;
}

std::string loginKey(std::string_view url, std::string_view user) { return urlOrigin(url) + " " + std::string(user); }

void rememberDigestAsked(const std::string& origin) {
    // A text that is no URL has an empty origin; storing it would make such texts count as one
    // server that asked for Digest.
    if (origin.empty()) return;
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    m.digest.insert(origin);
}

bool digestAskedBefore(const std::string& origin) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    return m.digest.count(origin) != 0;
}

void noteBasicLogin(std::string_view url) {
    std::string origin = urlOrigin(url);
    if (origin.rfind("http://", 0) != 0) return;
    std::string host = origin.substr(7, origin.rfind(':') - 7);
    if (loopback(host)) return;
    Memory& m = memory();
    {
        std::lock_guard lock(m.mutex);
        // Just the call that first inserts the origin goes on; the lock ends with this block,
        // before the message is issued.
        if (!m.warned.insert(origin).second) return;
    }
    std::string shown = origin.substr(7);
    Insertion ins = insText(shown.data(), static_cast<int64_t>(shown.size()));
    hostsvc::vxMessageIssue(VX_W_HTTP_CLEAR_PASSWORD, &ins, 1);
}

std::string weakerLoginText(const std::string& origin) {
    return origin + " asked for a Digest login earlier in this run and now offers only Basic, which would send the "
                    "password in clear: not answered";
}

}  // namespace qelnet
