// What the host's network and XML extensions share around a libcurl transfer: the run that
// lets the caller's wait object take the idle time, and the status of a failed transfer.
#pragma once
#include <curl/curl.h>
#include <algorithm>
#include "common/services/net_types.h"
#include "common/services/shared_types.h"

namespace qelnet {

inline StatusCode curlStatus(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST: case CURLE_COULDNT_RESOLVE_PROXY: case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
            return VX_E_HTTP_CONNECT;
        case CURLE_PEER_FAILED_VERIFICATION: case CURLE_SSL_CONNECT_ERROR: case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM: case CURLE_SSL_ISSUER_ERROR:
            return VX_E_HTTP_TLS;
        case CURLE_URL_MALFORMAT: case CURLE_UNSUPPORTED_PROTOCOL:
            return VX_E_HTTP_BAD_URL;
        case CURLE_OUT_OF_MEMORY:
            return VX_E_NOMEM;
        default:
            return VX_E_HTTP_TRANSFER;
    }
}

// Runs the easy handle through a multi handle so that idle waits go through the caller's wait
// object (its sleep callback) rather than blocking the host thread on our own. A sleep that
// fails ends the transfer with its status in *waitStatus.
inline CURLcode curlPerformWaiting(CURL* curl, NVXHttpWaitCB* wait, StatusCode* waitStatus) {
    if (!wait || !wait->sleep) return curl_easy_perform(curl);
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, curl);
    CURLcode result = CURLE_OK;
    for (int running = 1; running;) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) { result = CURLE_FAILED_INIT; break; }
        if (!running) break;
        int fds = 0;
        long timeout = -1;
        curl_multi_timeout(multi, &timeout);
        if (curl_multi_poll(multi, nullptr, 0, 200, &fds) != CURLM_OK) { result = CURLE_FAILED_INIT; break; }
        if (fds == 0 && timeout > 0) {
            StatusCode st = wait->sleep(wait, static_cast<int32_t>(std::min(timeout, 200L)));
            if (st) { *waitStatus = st; result = CURLE_ABORTED_BY_CALLBACK; break; }
        }
    }
    if (result == CURLE_OK) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left))
            if (m->msg == CURLMSG_DONE) result = m->data.result;
    }
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return result;
}

}  // namespace qelnet
