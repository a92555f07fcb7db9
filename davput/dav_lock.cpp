// The publish's WebDAV lock: LOCK with If-Match so that a URL gone meanwhile is not created
// empty, refreshes while the publish runs, UNLOCK at the end.
#include "davput/dav_lock.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "davput/dav_properties.h"
#include "davput/dav_staging.h"
#include "webio/swap_record.h"

namespace {

StatusCode addHeader(HttpRequest* r, std::string_view name, std::string_view value) {
    return r->addHeader(r, name.data(), static_cast<int64_t>(name.size()), value.data(),
                        static_cast<int64_t>(value.size()));
}

std::string timeoutHeader() { return "Second-" + std::to_string(swaprec::leaseSeconds()); }

std::chrono::seconds refreshAfter() { return std::chrono::seconds(swaprec::leaseSeconds() / 3); }

}  // namespace

StatusCode DavLock::take(const std::string& url, bool collection, const std::string& seenMark) {
    DavRequest r(http_.request(url, true));
    if (!r) return http_.failure();
    DavDocument body;
    body.reset(davLockInfoDocument(http_.session(), publishToken_, http_.instance()->journal));
    if (!body.d) return http_.failure();
    if (addHeader(r.r, "Depth", collection ? "infinity" : "0") || addHeader(r.r, "Timeout", timeoutHeader()) ||
        addHeader(r.r, "If-Match", "*"))
        return http_.failure();
    int32_t status = 0;
    XmlDocument* reply = nullptr;
    StatusCode st = r->sendMethod(r.r, "LOCK", 4, body.d, &status, &reply);
    if (reply) reply->release(reply);
    if (st != 0 || status >= 500) {
        // Perhaps granted: the caller reads the locks back before it decides.
        lostSend_ = st;
        lostStatus_ = status;
        return PUB_E_OUTCOME_UNKNOWN;
    }
    if (status == 405 || status == 501) return 0;   // no locks here: the marks and checks alone
    if (status == 423) {
        http_.instance()->lastHttpStatus = status;
        return PUB_E_DAV_LOCKED;
    }
    const char* value = nullptr;
    int64_t length = 0;
    std::string token;
    if ((status == 200 || status == 201) && r->responseHeader(r.r, "Lock-Token", 10, &value, &length) == 0 && value &&
        length > 0) {
        token.assign(value, static_cast<size_t>(length));
        if (token.front() != '<') token = "<" + token + ">";
    }
    if (status == 201) {
        // The URL was gone and the server made an empty locked resource there in spite of
        // If-Match (lighttpd): it is ours to take away again.
        url_ = url;
        token_ = token;
        HoldGuard hold;
        DavRequest d(http_.request(url));
        int32_t gone = 0;
        if (d && !token.empty() && addHeader(d.r, "If", ifHeader()) == 0) d->sendDelete(d.r, 0, 0, &gone);
        if (davStored(gone) || gone == 404) {
            forget();
        } else {
            std::string shown = pubUrlWithoutUserInfo(url);
            vxMessageIssue(PUB_W_DAV_DELETE_RETRY, {insText(shown.data(), static_cast<int64_t>(shown.size()))});
        }
        release();
    }
    // Refused because the URL was moved or replaced meanwhile (lighttpd answers 403 for a URL
    // that is not there, Apache 500 for one moved while it locks): another writer's doing.
    DavExisting now;
    if (status == 412 || status == 404 || status == 201 ||
        (status != 200 && davProbeUrl(http_, url, &now) == 0 && (!now.exists || now.complete != seenMark))) {
        http_.instance()->lastHttpStatus = status;
        return davSayUrl(http_, PUB_E_DAV_CHANGED, url);
    }
    if (status != 200 || token.empty()) return http_.refused(r.r, "LOCK", status);
    token_ = token;
    url_ = url;
    taken_ = std::chrono::steady_clock::now();
    return 0;
}

StatusCode DavLock::reportLost() { return http_.report(nullptr, lostSend_, "LOCK", lostStatus_); }

void DavLock::adopt(const std::string& url, const std::string& token) {
    url_ = url;
    token_ = token;
    taken_ = std::chrono::steady_clock::now();
}

bool DavLock::renew(bool force) {
    if (!held()) return false;
    if (!force && std::chrono::steady_clock::now() - taken_ < refreshAfter()) return true;
    // The untagged form: lighttpd refuses a refresh whose If header names the URL (400).
    DavRequest r(http_.request(url_));
    if (!r || addHeader(r.r, "If", "(" + token_ + ")") || addHeader(r.r, "Timeout", timeoutHeader())) return true;
    int32_t status = 0;
    XmlDocument* reply = nullptr;
    StatusCode st = r->sendMethod(r.r, "LOCK", 4, nullptr, &status, &reply);
    if (reply) reply->release(reply);
    if (st == 0 && status == 200) {
        taken_ = std::chrono::steady_clock::now();
        return true;
    }
    // Refused: the server no longer has it (its time ran out). An answer that did not come
    // says nothing: the checks before the package is moved decide.
    if (st == 0 && (status == 412 || status == 409 || status == 400)) {
        token_.clear();
        return false;
    }
    return true;
}

std::string DavLock::ifHeader() const {
    if (!held()) return {};
    return "<" + pubUrlWithoutUserInfo(url_) + "> (" + token_ + ")";
}

bool DavLock::unlock(DavHttp& http, const std::string& url, const std::string& token) {
    HoldGuard hold;
    DavRequest r(http.silentRequest(url));
    int32_t status = 0;
    XmlDocument* reply = nullptr;
    bool released = r && addHeader(r.r, "Lock-Token", token) == 0 &&
                    r->sendMethod(r.r, "UNLOCK", 6, nullptr, &status, &reply) == 0 && status >= 200 && status < 300;
    if (reply) reply->release(reply);
    return released;
}

StatusCode DavLock::sayLocked(DavHttp& http, const std::string& url, const std::vector<DavActiveLock>& locks,
                              const std::string& refused) {
    std::string holder = "its lock is not shown";
    if (!locks.empty()) {
        const DavActiveLock& l = locks.front();
        holder = "lock " + l.token;
        if (l.timeout.rfind("Second-", 0) == 0) holder += ", which ends in " + l.timeout.substr(7) + " seconds";
        else if (l.timeout == "Infinite") holder += ", which does not end by itself";
    }
    if (!refused.empty()) holder = refused + "; " + holder;
    const std::string shown = pubUrlWithoutUserInfo(url);
    pubJournalMessage(http.instance()->journal, 4, PUB_E_DAV_LOCKED,
                      {insText(shown.data(), static_cast<int64_t>(shown.size())),
                       insText(holder.data(), static_cast<int64_t>(holder.size()))});
    return PUB_E_DAV_LOCKED;
}

StatusCode DavLock::sayLocked(DavHttp& http, const std::string& url, const std::string& refused) {
    std::vector<DavActiveLock> locks;
    discover(http, url, &locks);
    return sayLocked(http, url, locks, refused);
}

StatusCode DavLock::discover(DavHttp& http, const std::string& url, std::vector<DavActiveLock>* out) {
    DavRequest r(http.silentRequest(url));
    if (!r) return http.failure();
    return davDiscoverLocks(http, r.r, out);
}

void DavLock::release() {
    if (!held()) return;
    std::string url = url_, token = token_;
    token_.clear();
    if (unlock(http_, url, token)) return;
    // A lock that went with a move the answer of which was lost is no lock left behind.
    std::vector<DavActiveLock> locks;
    if (discover(http_, url, &locks) == 0) {
        bool stillThere = false;
        for (const DavActiveLock& l : locks) stillThere = stillThere || l.token == token;
        if (!stillThere) return;
    }
    std::string shown = pubUrlWithoutUserInfo(url);
    vxMessageIssue(PUB_W_DAV_LOCK_LEFT, {insText(shown.data(), static_cast<int64_t>(shown.size()))});
}
