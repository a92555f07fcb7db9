// A package's listing kept for the checks of what is read later.
#include "davget/package_snapshot.h"
#include <new>
#include "common/host_services.h"
#include "davget/davget_ops.h"
#include "webio/dav_hrefs.h"
#include "webio/dav_property_set.h"

namespace {

const DavReplyProperty* packageProperty(const DavReplyResponse& r, std::string_view name) {
    for (const DavReplyProperty& p : r.properties)
        if (p.ns == davprop::kNamespace && p.name == name) return &p;
    return nullptr;
}

// Entity tags compared as their opaque text: a weak tag (W/) and the strong one a server gives
// once the resource has aged name the same bytes.
std::string_view opaqueTag(std::string_view tag) {
    if (tag.size() >= 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/') tag.remove_prefix(2);
    return tag;
}

}  // namespace

DavSnapshot* davgetSnapshot(DavPackage* pkg) {
    if (!pkg->snapshot) pkg->snapshot = new (std::nothrow) DavSnapshot();
    return pkg->snapshot;
}

void davgetFreeSnapshot(DavPackage* pkg) {
    delete pkg->snapshot;
    pkg->snapshot = nullptr;
}

std::string_view davgetCompleteMark(const DavReplyResponse& r) {
    const DavReplyProperty* p = packageProperty(r, davprop::kComplete);
    return p && !p->values.empty() ? p->values.front().text : std::string_view();
}

std::string_view davgetTypeOf(const DavReplyResponse& r) {
    const DavReplyProperty* p = packageProperty(r, davprop::kType);
    return p && !p->values.empty() ? p->values.front().text : std::string_view();
}

bool davgetMarkedIncomplete(const DavReplyResponse& r) { return packageProperty(r, davprop::kIncomplete) != nullptr; }

void davgetRememberMember(DavPackage* pkg, const std::string& url, const DavReplyResponse& r) {
    DavSnapshot* s = davgetSnapshot(pkg);
    if (!s) return;
    if (!r.etag.empty()) s->etags[url] = std::string(r.etag);
    if (r.contentLength >= 0 && !r.collection) s->lengths[url] = r.contentLength;
    std::string_view mark = davgetCompleteMark(r);
    if (r.collection && !mark.empty()) s->nestedMarks[url] = std::string(mark);
}

StatusCode davgetIncomplete(std::string_view url, std::string_view why) {
    std::string shown = davgetShownUrl(url);
    if (StatusCode st = vxMsgArgsSet({insText(shown.data(), static_cast<int64_t>(shown.size())),
                                      insText(why.data(), static_cast<int64_t>(why.size()))}))
        return st;
    return PUB_E_PACKAGE_INCOMPLETE;
}

int64_t davgetListedLength(const DavPackage* pkg, std::string_view url) {
    const DavSnapshot* s = pkg ? pkg->snapshot : nullptr;
    if (!s) return -1;
    auto it = s->lengths.find(std::string(url));
    return it == s->lengths.end() ? -1 : it->second;
}

StatusCode davgetCheckStillThere(DavGetHttp& http, const DavPackage* pkg, std::string_view url, HttpRequest* r) {
    const DavSnapshot* s = pkg ? pkg->snapshot : nullptr;
    if (!s || s->mark.empty()) return 0;
    if (auto it = s->etags.find(std::string(url)); it != s->etags.end()) {
        const char* value = nullptr;
        int64_t length = 0;
        if (r && r->responseHeader(r, "ETag", 4, &value, &length) == 0 && value &&
            opaqueTag(std::string_view(value, static_cast<size_t>(length))) == opaqueTag(it->second))
            return 0;
    }
    // No tag to compare: the package must still carry the mark it was opened with.
    std::string_view pkgUrl(pkg->url, static_cast<size_t>(pkg->urlLength));
    XmlDocument* body = davgetAllpropBody(http.instance());
    if (!body) return http.failure();
    DavGetRequest request;
    StatusCode st = http.request(pkgUrl, request);
    int32_t status = 0;
    XmlDocument* reply = nullptr;
    if (st == 0) st = request->sendPropfind(request.r, 0, body, &status, &reply);
    body->release(body);
    if (st != 0) return http.report(request.r, st, kLabelPropfind, status);
    DavReplyList responses;
    bool same = false;
    if (status == 207 && reply &&
        davgetParseMultistatus(pkgUrl, reply, davprop::kNamespace, pkg->namespaces, responses) == 0)
        for (const DavReplyResponse& resp : responses)
            if (davgetSameResource(resp.href, pkgUrl)) same = davgetCompleteMark(resp) == s->mark;
    if (reply) reply->release(reply);
    return same ? 0 : davgetIncomplete(pkgUrl, "it changed while it was read");
}
