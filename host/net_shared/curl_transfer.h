// What the host's network and XML extensions share around a libcurl transfer: the run that
// lets the caller's wait object take the idle time, and the status of a failed transfer.
#pragma once
#include <curl/curl.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <cerrno>
#include "common/services/net_types.h"
#include "common/services/shared_types.h"
#include "host/core/config_number.h"
#include "host/core/host_services_impl.h"

namespace qelnet {

// Seconds an exchange may go without a byte moving either way before it is given up: the
// configuration value QEL_STALL_TIMEOUT, 60 when it is not set or not a positive number.
constexpr char kStallTimeoutConfig[] = "QEL_STALL_TIMEOUT";
constexpr long kDefaultStallSeconds = 60;

using qelhost::positiveConfigNumber;

inline long stallSeconds() { return static_cast<long>(positiveConfigNumber(kStallTimeoutConfig, kDefaultStallSeconds)); }

// Watches one transfer in windows of the stall time: a window in which fewer than
// kMinimumBytes moved either way ends it, so a peer that trickles a byte now and then is given
// up within two windows, while a slow transfer that keeps moving runs as long as it moves.
// Curl calls the watch at least once a second. Time spent in our own body producer or sink is
// not a stall: the counts move as soon as it hands over or takes data.
constexpr curl_off_t kMinimumBytes = 1024;

struct StallWatch {
    std::chrono::steady_clock::time_point windowStart = std::chrono::steady_clock::now();
    curl_off_t windowBase = 0;
    long limitSeconds = kDefaultStallSeconds;
    bool stalled = false;

    static int check(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
        auto* w = static_cast<StallWatch*>(self);
        auto now = std::chrono::steady_clock::now();
        curl_off_t moved = dlnow + ulnow;
        if (moved < w->windowBase) w->windowBase = moved;   // a new exchange of the same transfer
        // A transfer whose whole size is smaller than the minimum needs only to finish moving.
        curl_off_t wanted = kMinimumBytes;
        if (dltotal + ultotal > 0) wanted = std::min(wanted, std::max<curl_off_t>(1, dltotal + ultotal - w->windowBase));
        if (now - w->windowStart < std::chrono::seconds(w->limitSeconds)) return 0;
        if (moved - w->windowBase >= wanted) {
            w->windowStart = now;
            w->windowBase = moved;
            return 0;
        }
        w->stalled = true;
        return 1;
    }
    void attach(CURL* curl) {
        limitSeconds = stallSeconds();
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &StallWatch::check);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    }
    // A handle kept for later requests points at no watch.
    static void detach(CURL* curl) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, nullptr);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    }
};

// Runs a transfer under a stall watch: *stalled tells whether the watch ended it.
inline CURLcode curlPerformWatched(CURL* curl, bool* stalled) {
    StallWatch watch;
    watch.attach(curl);
    CURLcode rc = curl_easy_perform(curl);
    StallWatch::detach(curl);
    if (stalled) *stalled = watch.stalled;
    return rc;
}

// A reply whose header passed curl's own bounds (one line over CURL_MAX_HTTP_HEADER, all of
// them over its total): what to say, "response header too large (N bytes, limit L)"; empty
// for any other failure. `answered`: the status line had come, and no byte of a body.
inline std::string headerOverflow(CURLcode rc, const char* errorBuffer, bool answered) {
    if (rc == CURLE_OUT_OF_MEMORY && answered)
        return "response header too large (one line over " + std::to_string(CURL_MAX_HTTP_HEADER) + " bytes, limit " +
               std::to_string(CURL_MAX_HTTP_HEADER) + " a line)";
    // "Too large response headers: 307957 > 307200"
    const char* said = errorBuffer ? std::strstr(errorBuffer, "Too large response headers: ") : nullptr;
    if (rc != CURLE_RECV_ERROR || !said) return {};
    long long got = 0, limit = 0;
    if (std::sscanf(said, "Too large response headers: %lld > %lld", &got, &limit) != 2) return {};
    return "response header too large (" + std::to_string(got) + " bytes, limit " + std::to_string(limit) + ")";
}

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

// Runs the easy handle through a multi handle so that, after each idle wait (a poll of at most
// 200 ms), the caller's wait object (its sleep callback, asked for no time) says whether the
// transfer may go on. A sleep that fails ends the transfer with its status in *waitStatus; a transfer during which nothing
// moved for the stall time ends with VX_E_NET_STALLED there.
// A caller that runs many transfers may pass a multi handle of its own (kept, with no handle
// added, when the run ends): making one costs a socket pair per transfer.
inline CURLcode curlPerformWaiting(CURL* curl, NVXHttpWaitCB* wait, StatusCode* waitStatus, CURLM* kept = nullptr) {
    if (!wait || !wait->sleep) {
        bool stalled = false;
        CURLcode rc = curlPerformWatched(curl, &stalled);
        if (stalled) *waitStatus = VX_E_NET_STALLED;
        return rc;
    }
    CURLM* multi = kept ? kept : curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    StallWatch watch;
    watch.attach(curl);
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
            // The poll has waited already (up to 200 ms, or to curl's own timer): the wait object
            // is asked only whether the transfer may go on. Sleeping as long again made every
            // answer slower than 200 ms wait up to 200 ms more.
            StatusCode st = wait->sleep(wait, 0);
            if (st) { *waitStatus = st; result = CURLE_ABORTED_BY_CALLBACK; break; }
        }
    }
    if (result == CURLE_OK) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left))
            if (m->msg == CURLMSG_DONE) result = m->data.result;
    }
    curl_multi_remove_handle(multi, curl);
    if (!kept) curl_multi_cleanup(multi);
    StallWatch::detach(curl);
    if (watch.stalled && !*waitStatus) *waitStatus = VX_E_NET_STALLED;
    return result;
}

}  // namespace qelnet
