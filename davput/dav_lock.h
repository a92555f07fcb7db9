// The lock a publish holds on the URL it replaces or updates: an exclusive WebDAV write lock,
// taken before anything is written, refreshed while the publish runs and released on every
// path. Servers without locks (LOCK answered 405 or 501) are written without one: the
// completion mark and the checks before the package is moved into place still hold there.
#pragma once
#include <chrono>
#include <string>
#include "davput/dav_http.h"

class DavLock {
public:
    explicit DavLock(DavHttp& http) : http_(http) {}
    ~DavLock() { release(); }
    DavLock(const DavLock&) = delete;
    DavLock& operator=(const DavLock&) = delete;

    // Locks the URL (depth: "infinity" for a collection, "0" for a resource) only while it
    // exists. 0: held, or the server has no locks; PUB_E_DAV_LOCKED when another writer holds
    // one; PUB_E_DAV_CHANGED when the URL went away or no longer holds the package of mark
    // `seenMark` found before; else the failure, reported.
    StatusCode take(const std::string& url, bool collection, const std::string& seenMark);
    // Refreshes the lock once a third of its time has gone; a failure is left to the checks
    // made before the package is moved into place.
    void keepAlive();
    // The If header that submits the lock for writes on the URL (tagged with it); empty when
    // no lock is held.
    std::string ifHeader() const;
    bool held() const { return !token_.empty(); }
    // The lock went with the resource (moved away or replaced): nothing left to release.
    void forget() { token_.clear(); }
    // UNLOCK; a refusal is said once (the lock ends by its timeout).
    void release();

private:
    DavHttp& http_;
    std::string url_;
    std::string token_;    // "<opaquelocktoken:...>" as the server gave it
    std::chrono::steady_clock::time_point taken_{};
};
