// The lock a publish holds on the URL it replaces or updates: an exclusive WebDAV write lock for
// the lease time (webio/swap_record.h), taken after the staging and its lease exist, renewed
// while the publish runs and released on every path. Servers without locks (LOCK answered 405
// or 501) are written without one: the completion mark and the checks before the package is
// moved into place still hold there.
#pragma once
#include <chrono>
#include <string>
#include <vector>
#include "davput/dav_http.h"
#include "davput/dav_properties.h"

class DavLock {
public:
    DavLock(DavHttp& http, std::string publishToken) : http_(http), publishToken_(std::move(publishToken)) {}
    ~DavLock() { release(); }
    DavLock(const DavLock&) = delete;
    DavLock& operator=(const DavLock&) = delete;

    // Locks the URL (depth: "infinity" for a collection, "0" for a resource) only while it
    // exists. 0: held, or the server has no locks; PUB_E_DAV_LOCKED (not said) when another
    // writer holds one; PUB_E_OUTCOME_UNKNOWN (not said) when no answer came, or a 5xx: the server may
    // have granted it; PUB_E_DAV_CHANGED (said) when the URL went away or no longer holds the
    // package of mark `seenMark` found before; else the failure, reported.
    StatusCode take(const std::string& url, bool collection, const std::string& seenMark);
    // Reports the LOCK whose answer was lost (take answered PUB_E_OUTCOME_UNKNOWN); its status.
    StatusCode reportLost();
    // A lock the server shows with this publish's token as its owner: held from now on.
    void adopt(const std::string& url, const std::string& token);
    // Refreshes the lock once a third of its time has gone (force: now); false when the server
    // no longer has it.
    bool renew(bool force = false);
    // The If header that submits the lock for writes on the URL (tagged with it); empty when
    // no lock is held.
    std::string ifHeader() const;
    bool held() const { return !token_.empty(); }
    const std::string& token() const { return token_; }
    const std::string& url() const { return url_; }
    // The lock went with the resource (moved away or replaced): nothing left to release.
    void forget() { token_.clear(); }
    // UNLOCK; a refusal is said once (the lock ends by its timeout), unless the server holds it
    // no more.
    void release();

    // The locks the server reports on the URL.
    static StatusCode discover(DavHttp& http, const std::string& url, std::vector<DavActiveLock>* out);
    // PUB_E_DAV_LOCKED for the URL, journalled naming the first of its locks and when it ends
    // (after `refused`, what the lock refused, when given).
    static StatusCode sayLocked(DavHttp& http, const std::string& url, const std::vector<DavActiveLock>& locks,
                                const std::string& refused = {});
    // The same for a request the lock refused (423): its locks are read first.
    static StatusCode sayLocked(DavHttp& http, const std::string& url, const std::string& refused);
    // UNLOCK of a lock by its token (a stopped writer's); true when the server let go of it.
    static bool unlock(DavHttp& http, const std::string& url, const std::string& token);

private:
    DavHttp& http_;
    std::string publishToken_;
    std::string url_;
    std::string token_;    // "<opaquelocktoken:...>" as the server gave it
    std::chrono::steady_clock::time_point taken_{};
    StatusCode lostSend_ = 0;
    int32_t lostStatus_ = 0;
};
