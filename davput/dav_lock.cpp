// The publish's WebDAV lock: LOCK with If-Match so that a URL gone meanwhile is not created
// empty, refreshes while the publish runs, UNLOCK at the end.
#include "davput/dav_lock.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "davput/dav_properties.h"
#include "davput/dav_staging.h"

namespace {

constexpr std::string_view kTimeout = "Second-600";
constexpr auto kRefreshAfter = std::chrono::seconds(200);

StatusCode addHeader(HttpRequest* r, std::string_view name, std::string_view value) {
    return r->addHeader(r, name.data(), static_cast<int64_t>(name.size()), value.data(),
                        static_cast<int64_t>(value.size()));
}

void sayUrl(DavHttp& http, StatusCode status, const std::string& url) {
    std::string shown = davStripUserInfo(url);
    pubJournalMessage(http.instance()->journal, 4, status, {insText(shown.data(), static_cast<int64_t>(shown.size()))});
}

}  // namespace

StatusCode DavLock::take(const std::string& url, bool collection, const std::string& seenMark) {
    DavRequest r(http_.request(url));
    if (!r) return http_.failure();
    DavDocument body;
    body.reset(davLockInfoDocument(http_.session(), http_.instance()->journal));
    if (!body.d) return http_.failure();
    if (addHeader(r.r, "Depth", collection ? "infinity" : "0") || addHeader(r.r, "Timeout", kTimeout) ||
        addHeader(r.r, "If-Match", "*"))
        return http_.failure();
    int32_t status = 0;
    XmlDocument* reply = nullptr;
    StatusCode st = r->sendMethod(r.r, "LOCK", 4, body.d, &status, &reply);
    if (reply) reply->release(reply);
    if (st != 0) return http_.report(r.r, st, "LOCK", status);
    if (status == 405 || status == 501) return 0;   // no locks here: the marks and checks alone
    if (status == 423) {
        http_.instance()->lastHttpStatus = status;
        sayUrl(http_, PUB_E_DAV_LOCKED, url);
        return PUB_E_DAV_LOCKED;
    }
    // Refused because the URL was moved or replaced meanwhile (lighttpd answers 403 for a URL
    // that is not there, Apache 500 for one moved while it locks): another writer's doing.
    DavExisting now;
    if (status == 412 || status == 404 ||
        (status != 200 && davProbeUrl(http_, url, &now) == 0 && (!now.exists || now.complete != seenMark))) {
        http_.instance()->lastHttpStatus = status;
        sayUrl(http_, PUB_E_DAV_CHANGED, url);
        return PUB_E_DAV_CHANGED;
    }
    if (status != 200) return http_.refused(r.r, "LOCK", status);
    const char* value = nullptr;
    int64_t length = 0;
    if (r->responseHeader(r.r, "Lock-Token", 10, &value, &length) != 0 || !value || length <= 0)
        return http_.refused(r.r, "LOCK", status);
    token_.assign(value, static_cast<size_t>(length));
    if (token_.front() != '<') token_ = "<" + token_ + ">";
    url_ = url;
    taken_ = std::chrono::steady_clock::now();
    return 0;
}

void DavLock::keepAlive() {
    if (!held() || std::chrono::steady_clock::now() - taken_ < kRefreshAfter) return;
    DavRequest r(http_.request(url_));
    if (!r || addHeader(r.r, "If", ifHeader()) || addHeader(r.r, "Timeout", kTimeout)) return;
    int32_t status = 0;
    XmlDocument* reply = nullptr;
    if (r->sendMethod(r.r, "LOCK", 4, nullptr, &status, &reply) == 0 && status == 200)
        taken_ = std::chrono::steady_clock::now();
    if (reply) reply->release(reply);
}

std::string DavLock::ifHeader() const {
    if (!held()) return {};
    return "<" + davStripUserInfo(url_) + "> (" + token_ + ")";
}

void DavLock::release() {
    if (!held()) return;
    HoldGuard hold;
    std::string url = url_;
    DavRequest r(http_.request(url));
    int32_t status = 0;
    XmlDocument* reply = nullptr;
    bool released = r && addHeader(r.r, "Lock-Token", token_) == 0 &&
                    r->sendMethod(r.r, "UNLOCK", 6, nullptr, &status, &reply) == 0 && status >= 200 && status < 300;
    if (reply) reply->release(reply);
    token_.clear();
    if (!released) {
        std::string shown = davStripUserInfo(url);
        vxMessageIssue(PUB_W_DAV_LOCK_LEFT, {insText(shown.data(), static_cast<int64_t>(shown.size()))});
    }
}
