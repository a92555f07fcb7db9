// MOVE and COPY, what a URL holds, removing what a publish made.
#include "davput/dav_staging.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "davput/dav_publish.h"
#include "webio/dav_property_set.h"

StatusCode davSayUrl(DavHttp& http, StatusCode status, const std::string& url, int32_t severity) {
    std::string shown = pubUrlWithoutUserInfo(url);
    pubJournalMessage(http.instance()->journal, severity, status, {insText(shown.data(), static_cast<int64_t>(shown.size()))});
    return status;
}

StatusCode davSendTransfer(DavHttp& http, std::string_view method, const std::string& from, const std::string& to,
                           bool overwrite, const std::string& ifHeader, int32_t* httpStatus) {
    *httpStatus = 0;
    DavRequest r(http.request(from));
    if (!r) return http.failure();
    // The destination goes without user information: credentials travel in the request's own.
    std::string destination = pubUrlWithoutUserInfo(to);
    auto header = [&](std::string_view name, std::string_view value) {
        return r->addHeader(r.r, name.data(), static_cast<int64_t>(name.size()), value.data(),
                            static_cast<int64_t>(value.size()));
    };
    if (header("Destination", destination) || header("Overwrite", overwrite ? "T" : "F") ||
        header("Depth", "infinity") || (!ifHeader.empty() && header("If", ifHeader)))
        return http.failure();
    XmlDocument* reply = nullptr;
    StatusCode st = r->sendMethod(r.r, method.data(), static_cast<int64_t>(method.size()), nullptr, httpStatus, &reply);
    if (reply) reply->release(reply);
    // A reply made of statuses (207) did not do what was asked, whatever it holds.
    if (st == 0 && *httpStatus == 207) *httpStatus = 409;
    return st;
}

bool davDeleteUntilGone(DavHttp& http, const std::string& url, int32_t* httpStatus, StatusCode* sendStatus) {
    HoldGuard hold;
    // A server still finishing a request whose connection dropped may be writing in the folder
    // (Apache's temporary file of a PUT): its DELETE then stops half-way, even with a 404 for
    // the file that went under it. So a 404 is believed only when the URL shows nothing.
    constexpr int kTries = 4;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // What stays is said by the caller: the failure that led to a clean-up keeps its cause.
        DavRequest r(http.silentRequest(url));
        *httpStatus = 0;
        *sendStatus = r ? r->sendDelete(r.r, 0, 0, httpStatus) : http.failure();
        if (*sendStatus == 0 && davStored(*httpStatus)) return true;
        DavExisting there;
        if (*sendStatus == 0 && *httpStatus == 404 && davProbeUrl(http, url, &there) == 0 && !there.exists) return true;
        if (attempt + 1 < kTries) vxSleep(50 << (2 * attempt), 0, 0);
    }
    return false;
}

bool davRemoveOwn(DavHttp& http, const std::string& url) {
    HoldGuard hold;
    int32_t status = 0;
    StatusCode sent = 0;
    if (davDeleteUntilGone(http, url, &status, &sent)) return true;
    std::string shown = pubUrlWithoutUserInfo(url);
    vxMessageIssue(PUB_W_DAV_DELETE_RETRY, {insText(shown.data(), static_cast<int64_t>(shown.size()))});
    return false;
}

StatusCode davProbeUrl(DavHttp& http, const std::string& url, DavExisting* out) {
    DavRequest r(http.request(url));
    if (!r) return http.failure();
    return davProbe(http, r.r, out);
}

StatusCode davProbeTarget(DavHttp& http, const std::string& url, bool collection, DavExisting* out) {
    if (StatusCode st = davProbeUrl(http, url, out)) return st;
    if (!out->exists || davOurPackage(*out, collection) || davOurIncomplete(*out, collection)) return 0;
    // A package moved away while the server answered shows its folder without its properties
    // (Apache): what is not ours is looked at once more.
    vxSleep(100, 0, 0);
    return davProbeUrl(http, url, out);
}

bool davOurPackage(const DavExisting& e, bool collection) {
    return e.exists && e.collection == collection && e.type == (collection ? davprop::kTypePackage : davprop::kTypeArchive);
}

bool davOurIncomplete(const DavExisting& e, bool collection) {
    return e.exists && e.collection == collection && collection && e.incomplete && e.type.empty();
}

StatusCode davMarkIncomplete(DavPublishContext& ctx, const std::string& url, bool dropOldMark, const std::string& lease) {
    DavPropertySet set;
    set.add(davprop::kIncomplete, ctx.token);
    if (!lease.empty()) set.add(davprop::kLease, lease);
    if (dropOldMark)
        set.removals = {std::string(davprop::kPrefix) + ":" + std::string(davprop::kType),
                        std::string(davprop::kPrefix) + ":" + std::string(davprop::kComplete)};
    DavRequest r(ctx.http->request(url));
    if (!r) return ctx.http->failure();
    return davSendProperties(*ctx.http, r.r, url, set);
}
