// A package's listing kept for the checks of what is read later.
#include "davget/package_snapshot.h"
#include <new>
#include "common/host_services.h"
#include "davget/davget_ops.h"
#include "webio/dav_hrefs.h"
#include "webio/multistatus.h"
#include "webio/dav_property_set.h"
#include "webio/dav_session.h"
#include "webio/dav_swap_records.h"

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
    if (!r.collection) s->members.insert(url);
    std::string_view mark = davgetCompleteMark(r);
    if (r.collection && !mark.empty()) s->nestedMarks[url] = std::string(mark);
}

StatusCode davgetIncomplete(std::string_view url, std::string_view why) {
    std::string shown = pubUrlWithoutUserInfo(url);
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

namespace {

// What the package's listing shows now, against what it showed when it was opened.
struct Relisting {
    const DavPackage* pkg;
    const DavSnapshot* snapshot;
    std::string_view pkgUrl;
    bool selfSeen = false, sameMark = false, sameMembers = true;
    size_t membersSeen = 0;

    static StatusCode add(void* self, const DavReplyResponse& r) { return static_cast<Relisting*>(self)->one(r); }
    StatusCode one(const DavReplyResponse& r) {
        if (webSameResource(r.href, pkgUrl)) {
            selfSeen = true;
            sameMark = davgetCompleteMark(r) == snapshot->mark;
            return 0;
        }
        std::string url = webHrefUrl(pkgUrl, r.href);
        if (r.collection || !snapshot->members.count(url)) return 0;
        ++membersSeen;
        auto tag = snapshot->etags.find(url);
        if (tag != snapshot->etags.end() && !r.etag.empty() && opaqueTag(r.etag) != opaqueTag(tag->second))
            sameMembers = false;
        auto length = snapshot->lengths.find(url);
        if (length != snapshot->lengths.end() && r.contentLength >= 0 && r.contentLength != length->second)
            sameMembers = false;
        return 0;
    }
};

// The members directly in the package (not the pieces inside a set's own folder).
size_t directMembers(const DavSnapshot& s, std::string_view pkgUrl) {
    size_t n = 0;
    for (const std::string& url : s.members)
        if (webMemberHref(pkgUrl, url)) ++n;
    return n;
}

// One depth-1 listing: the package still carries its mark and lists every member it had, each
// with the entity tag and length it had where both listings show them. It asks for those
// properties alone: a server that keeps properties in a database (lighttpd) answers for all of
// them in twice the time and bytes.
StatusCode relist(DavGetHttp& http, const DavPackage* pkg) {
    std::string_view pkgUrl(pkg->url, static_cast<size_t>(pkg->urlLength));
    DavgetInstance* inst = http.instance();
    XmlDocument* body = webNamedPropfindBody(inst->session->xml, inst->journal,
                                             {"dav:resourcetype", "dav:getetag", "dav:getcontentlength", "qel:complete"});
    if (!body) return http.failure();
    DavGetRequest request;
    StatusCode st = http.request(pkgUrl, request);
    Relisting seen{pkg, pkg->snapshot, pkgUrl};
    DavMultistatusStream walk(davprop::kNamespace, pkg->namespaces, &Relisting::add, &seen);
    int32_t status = 0;
    if (st == 0) st = request->sendPropfindTo(request.r, 1, body, &status, &walk);
    body->release(body);
    // Gone since it was opened: a publish moved it aside to put another package in its place.
    if (st == 0 && status == 404)
        return davgetIncomplete(pkgUrl, "another publish replaced it while it was read; read it again");
    if (st != 0 || status != 207) return http.report(request.r, st, kLabelPropfind, status);
    bool same = seen.selfSeen && seen.sameMark && seen.sameMembers &&
                seen.membersSeen == directMembers(*pkg->snapshot, pkgUrl);
    return same ? 0 : davgetIncomplete(pkgUrl, "it changed while it was read");
}

}  // namespace

StatusCode davgetCheckStillThere(DavGetHttp& http, const DavPackage* pkg, std::string_view url,
                                 std::optional<std::string_view> etag) {
    DavSnapshot* s = pkg ? pkg->snapshot : nullptr;
    if (!s || s->mark.empty()) return 0;
    std::string key(url);
    bool proved = false, otherTag = false;
    if (auto it = s->etags.find(key); it != s->etags.end() && etag) {
        proved = opaqueTag(*etag) == opaqueTag(it->second);
        otherTag = !proved;
    }
    if (s->members.count(key)) s->read.insert(std::move(key));
    if (!proved) s->unproved = true;
    // Not proved by its tag: the listing proves it, at once for a body of another tag (the
    // resource was written over), else when the last unread member was read.
    if (!s->unproved || (!otherTag && s->read.size() < s->members.size())) return 0;
    if (StatusCode st = relist(http, pkg)) return st;
    s->unproved = false;
    return 0;
}
