// Own names beside the target, MOVE and COPY, putting a finished package in place, and removing
// what a publish made.
#include "davput/dav_staging.h"
#include <cstdio>
#include <random>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "davput/dav_lock.h"
#include "davput/dav_publish.h"
#include "webio/dav_property_set.h"

std::string davPublishToken() {
    std::random_device random;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
    return text;
}

std::string davParentUrl(std::string_view url) {
    std::string_view path = url;
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
}

std::string davOwnName(std::string_view role, std::string_view token) {
    return ".qel" + std::string(role) + "-" + std::string(token);
}

StatusCode davSayUrl(DavHttp& http, StatusCode status, const std::string& url, int32_t severity) {
    std::string shown = davStripUserInfo(url);
    pubJournalMessage(http.instance()->journal, severity, status, {insText(shown.data(), static_cast<int64_t>(shown.size()))});
    return status;
}

StatusCode davTransfer(DavHttp& http, std::string_view method, const std::string& from, const std::string& to,
                       bool overwrite, const std::string& ifHeader, int32_t* httpStatus, bool mustSucceed) {
    *httpStatus = 0;
    DavRequest r(http.request(from));
    if (!r) return http.failure();
    // The destination goes without user information: credentials travel in the request's own.
    std::string destination = davStripUserInfo(to);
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
    if (st != 0) return http.report(r.r, st, method, *httpStatus);
    // A reply made of statuses (207) did not do what was asked, whatever it holds.
    if (*httpStatus == 207) *httpStatus = 409;
    if (!mustSucceed || davStored(*httpStatus)) return 0;
    if (*httpStatus == 423) return davSayUrl(http, PUB_E_DAV_LOCKED, from);
    return http.refused(r.r, method, *httpStatus);
}

bool davRemoveOwn(DavHttp& http, const std::string& url) {
    HoldGuard hold;
    for (int attempt = 0; attempt < 2; ++attempt) {
        DavRequest r(http.request(url));
        int32_t status = 0;
        if (r && r->sendDelete(r.r, 0, 0, &status) == 0 && (davStored(status) || status == 404)) return true;
        if (attempt == 0) vxSleep(50, 0, 0);
    }
    std::string shown = davStripUserInfo(url);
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
    if (!out->exists || davOurPackage(*out, collection)) return 0;
    // A package moved away while the server answered shows its folder without its properties
    // (Apache): what is not ours is looked at once more.
    vxSleep(100, 0, 0);
    return davProbeUrl(http, url, out);
}

namespace {

std::string qelName(std::string_view local) { return std::string(davprop::kPrefix) + ":" + std::string(local); }

// The replaced package, moved aside: removed; if the server keeps it, it stops reading as a
// package first where it can, and the warning says where it is.
void removeReplaced(DavPublishContext& ctx, const std::string& trash) {
    HoldGuard hold;
    for (int attempt = 0; attempt < 2; ++attempt) {
        DavRequest r(ctx.http->request(trash));
        int32_t status = 0;
        if (r && r->sendDelete(r.r, 0, 0, &status) == 0 && (davStored(status) || status == 404)) return;
        if (attempt == 0) vxSleep(50, 0, 0);
    }
    std::string shown = davStripUserInfo(trash);
    Insertion ins = insText(shown.data(), static_cast<int64_t>(shown.size()));
    vxMessageIssue(davMarkIncomplete(ctx, trash, true) == 0 ? PUB_W_DAV_DELETE_RETRY : PUB_W_DAV_OLD_LEFT, &ins, 1);
}

// MOVE to a URL that should be free. A writer that locked the URL in the moment it was free
// (it then finds it gone and lets go) is waited out: 423, or 412 while nothing of ours is there.
StatusCode moveToFree(DavHttp& http, const std::string& from, const std::string& to, bool collection,
                      int32_t* status) {
    for (int attempt = 0;; ++attempt) {
        StatusCode st = davTransfer(http, "MOVE", from, to, false, {}, status, false);
        if (st != 0 || davStored(*status) || attempt == 5 || (*status != 423 && *status != 412)) return st;
        DavExisting there;
        if (*status == 412 && (davProbeUrl(http, to, &there) != 0 || davOurPackage(there, collection))) return st;
        vxSleep(50 << attempt, 0, 0);
    }
}

}  // namespace

bool davOurPackage(const DavExisting& e, bool collection) {
    return e.exists && e.collection == collection && e.type == (collection ? davprop::kTypePackage : davprop::kTypeArchive);
}

StatusCode davMarkIncomplete(DavPublishContext& ctx, const std::string& url, bool dropOldMark) {
    DavPropertySet set;
    set.add(davprop::kIncomplete, ctx.token);
    if (dropOldMark) set.removals = {qelName(davprop::kType), qelName(davprop::kComplete)};
    DavRequest r(ctx.http->request(url));
    if (!r) return ctx.http->failure();
    return davSendProperties(*ctx.http, r.r, url, set);
}

StatusCode davMoveIn(DavPublishContext& ctx, const std::string& staging, const std::string& target,
                     const std::function<StatusCode()>& taken) {
    DavHttp& http = *ctx.http;
    int32_t status = 0;
    StatusCode st = moveToFree(http, staging, target, target.back() == '/', &status);
    if (st == 0 && davStored(status)) return 0;
    DavExisting now;
    if (st == 0 && davProbeUrl(http, target, &now) == 0 && now.exists) st = taken();
    else if (st == 0) st = http.refused(nullptr, "MOVE", status);
    davRemoveOwn(http, staging);
    return st;
}

StatusCode davSwapIn(DavPublishContext& ctx, DavLock& lock, const std::string& staging, const std::string& target,
                     const std::string& expected, bool collection) {
    DavHttp& http = *ctx.http;
    const std::string trash = davParentUrl(target) + davOwnName("trash", ctx.token) + (collection ? "/" : "");
    auto discard = [&](StatusCode status) {
        davRemoveOwn(http, staging);
        return status;
    };
    DavExisting now;
    if (StatusCode st = davProbeUrl(http, target, &now)) return discard(st);
    if (!davOurPackage(now, collection) || now.complete != expected)
        return discard(davSayUrl(http, PUB_E_DAV_CHANGED, target));
    int32_t status = 0;
    if (StatusCode st = davTransfer(http, "MOVE", target, trash, false, lock.ifHeader(), &status, true))
        return discard(st);
    lock.forget();   // it went with the resource
    // What was moved aside must be what was checked; else it goes back.
    DavExisting moved;
    StatusCode st = davProbeUrl(http, trash, &moved);
    if (st == 0 && (!davOurPackage(moved, collection) || moved.complete != expected))
        st = davSayUrl(http, PUB_E_DAV_CHANGED, target);
    if (st == 0 && (st = moveToFree(http, staging, target, collection, &status)) == 0 && !davStored(status))
        st = status == 423 ? davSayUrl(http, PUB_E_DAV_LOCKED, target) : http.refused(nullptr, "MOVE", status);
    if (st == 0) {
        removeReplaced(ctx, trash);
        return 0;
    }
    int32_t back = 0;
    if (moveToFree(http, trash, target, collection, &back) == 0 && davStored(back)) return discard(st);
    std::string shown[3] = {davStripUserInfo(target), davStripUserInfo(trash), davStripUserInfo(staging)};
    pubJournalMessage(ctx.instance->journal, 4, PUB_E_DAV_NOT_IN_PLACE,
                      {insText(shown[0].data(), static_cast<int64_t>(shown[0].size())),
                       insText(shown[1].data(), static_cast<int64_t>(shown[1].size())),
                       insText(shown[2].data(), static_cast<int64_t>(shown[2].size()))});
    return PUB_E_DAV_NOT_IN_PLACE;
}
