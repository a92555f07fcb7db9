// Whether the place of a WebDAV publish lies inside one of our packages: the collections above
// it probed, nearest first.
#include "davput/dav_places.h"
#include "common/url.h"
#include "davput/dav_properties.h"
#include "davput/dav_staging.h"
#include "webio/dav_property_set.h"
#include "webio/package_places.h"

namespace {

// What one collection is. A 4xx other than 404 (above the DAV area, or a folder this login
// may not read) holds nothing of ours that this publish could write into.
StatusCode lookAt(DavHttp& http, const std::string& url, placeio::Folder* out) {
    DavRequest r(http.request(url));
    if (!r) return http.failure();
    DavExisting e;
    int32_t refused = 0;
    if (StatusCode st = davProbe(http, r.r, &e, &refused)) return st;
    const bool ours = e.collection && (e.type == davprop::kTypePackage || e.incomplete || e.htmlSet);
    *out = ours ? placeio::Folder::ours : e.exists || refused ? placeio::Folder::plain : placeio::Folder::absent;
    return 0;
}

}  // namespace

StatusCode davRefuseInsidePackage(DavHttp& http, const std::string& url, bool withSelf, StatusCode status) {
    const PubUrl u = PubUrl::parse(url);
    placeio::Judgement found;
    StatusCode st = placeio::judgePlace(
        placeio::foldersUp(u.path, withSelf),
        [&](const std::string& path, placeio::Folder* out) { return lookAt(http, u.withPath(path + "/"), out); }, &found);
    if (st != 0 || found.package.empty()) return st;
    return davSayUrl(http, status, u.withPath(found.package + "/"));
}
