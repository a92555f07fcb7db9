// What every libcurl handle of the network and XML extensions is held to, written once: the
// proxy only ever the one given (none from the environment), redirects not followed, http and
// https only, TLS peers (and a TLS proxy) verified, against QEL_HTTP_CAFILE when it names a file.
#pragma once
#include <curl/curl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include "common/services/net_types.h"
#include "host/core/host_services_impl.h"

namespace qelnet {

// The CA file QEL_HTTP_CAFILE names, or empty.
inline std::string caFileSetting() {
    char ca[4096];
    int64_t n = 0;
    if (hostsvc::vxConfigValueGet(kHttpCaFileConfig, static_cast<int32_t>(std::strlen(kHttpCaFileConfig)), ca,
                                  sizeof ca, &n) == 0 && n > 0 && n <= static_cast<int64_t>(sizeof ca))
        return std::string(ca, static_cast<size_t>(n));
    return {};
}

// Why the CA file QEL_HTTP_CAFILE names cannot serve, or empty when it can (or none is named).
inline std::string caFileProblem(const std::string& path) {
    if (path.empty() || ::access(path.c_str(), R_OK) == 0) return {};
    return std::string(kHttpCaFileConfig) + " names " + path + ", which cannot be read: " + std::strerror(errno);
}

// `proxy` "" is none (curl keeps copies of the texts).
inline void applyTransportPolicy(CURL* c, const std::string& proxy, const std::string& caFile) {
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());   // "" = none, never the environment
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, caFile.c_str());
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
}

// What a request lent a handle that outlives it (kept for its connections and login): its
// buffers, callbacks' data, headers and login texts, none of which an idle handle may point at.
inline void curlDropRequestState(CURL* c) {
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
}

}  // namespace qelnet
