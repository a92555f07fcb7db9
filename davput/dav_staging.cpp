// Own names beside the target, MOVE and COPY, and removing what a publish made.
#include "davput/dav_staging.h"
#include <cstdio>
#include <random>
#include "common/host_services.h"
#include "common/journal_message.h"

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
