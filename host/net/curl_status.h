// The status of a libcurl transfer that failed before any HTTP status: one mapping for every
// caller of libcurl in the host's network and XML extensions.
#pragma once
#include <curl/curl.h>
#include "common/services/net_types.h"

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

}  // namespace qelnet
