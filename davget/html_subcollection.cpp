// An HTML set stored as a sub-collection: one PROPFIND of its members, each a piece of the set.
#include "davget/html_subcollection.h"
#include "davget/package_snapshot.h"
#include <cstring>
#include <string>
#include <vector>
#include "common/host_services.h"
#include "common/status.h"
#include "webio/dav_hrefs.h"
#include "webio/dav_property_set.h"
#include "webio/html_set.h"
#include "webio/multistatus.h"

// Reads an HTML set kept as a sub-collection, using one PROPFIND on the entry's URL that is
// repeated while the server reports a lock. The reply is parsed into responses, and each member
// with a piece property is checked, remembered in the package and added to the entry's set by
// webAddHtmlPiece. The entry's area is cleared only once the reply has been parsed. A failure
// after that returns at once and leaves the pieces already added in the set.
StatusCode davgetReadHtmlSet(DavgetInstance* inst, DavPackage* pkg, DavGetHttp& http, DavEntry* entry,
                             XmlDocument* body) {
    HostAllocator* a = inst->allocator;
    std::string_view setUrl(entry->url, static_cast<size_t>(entry->urlLength));
    DavGetRequest r;
    if (StatusCode st = http.request(setUrl, r)) return st;
    XmlDocument* reply = nullptr;
    int32_t status = 0;
    for (int attempt = 1;; ++attempt) {
        if (reply) reply->release(reply);
        reply = nullptr;
        StatusCode st = r->sendPropfind(r.r, 1, body, &status, &reply);
        if (st) return http.report(r.r, st, kLabelPropfind, status);
        // 423 means Locked. The first two such answers lead to another attempt; the third is
        // reported like other unexpected statuses.
        if (status == 423 && attempt < 3) {
            vxSleep(200, 0, 0);
            continue;
        }
        if (status != 207 || !reply) {
            if (reply) reply->release(reply);
            return http.report(r.r, 0, kLabelPropfind, status);
        }
        break;
    }
    // Owns the reply from here on. The encoding view taken in the loop is copied before this guard
    // runs at return.
    struct ReplyRelease {
        XmlDocument* d;
        ~ReplyRelease() { d->release(d); }
    } release{reply};
    DavReplyList responses;
    std::string_view pkgUrl(pkg->url, static_cast<size_t>(pkg->urlLength));
    if (StatusCode st = webParseMultistatus(pkgUrl, reply, davprop::kNamespace, pkg->namespaces, responses))
        return st;
    HtmlSetArea& set = entry->common.area.html;
    std::memset(&entry->common.area, 0, sizeof entry->common.area);
    for (const DavReplyResponse& resp : responses) {
        if (resp.href.empty() || webSameResource(resp.href, setUrl)) continue;
        // A response from outside the collection is passed to davgetForeignHref and skipped; it
        // does not fail the set.
        if (!webMemberHref(setUrl, resp.href)) {
            davgetForeignHref(resp.href);
            continue;
        }
        std::string name = webLastSegment(resp.href);
        std::string url = webHrefUrl(setUrl, resp.href);
        int32_t kind = kPieceNone, offset = 0;
        std::string_view encoding;
        for (const DavReplyProperty& p : resp.properties) {
            if (p.ns != davprop::kNamespace) continue;
            std::string_view v = p.values.empty() ? std::string_view() : p.values.front().text;
            int64_t n = 0;
            switch (webLookupProperty(p.name)) {
                case kWordBody: kind = kPieceBody; break;
                case kWordContents: kind = kPieceContents; break;
                case kWordFrame: kind = kPieceFrame; break;
                case kWordPages: kind = kPiecePages; break;
                case kWordFrameset: kind = kPieceFrameset; break;
                case kWordEncoding: encoding = v; break;
                case kWordEncodingOffset:
                    // The offset keeps its 0 unless the text is a whole number from 0 to
                    // INT32_MAX.
                    if (webReadInteger(v, &n) && n >= 0 && n <= INT32_MAX) offset = static_cast<int32_t>(n);
                    break;
                default: break;
            }
        }
        if (kind == kPieceNone) continue;
        // Only a piece's name is used, as a file name by the caller.
        if (!webSafeName(name)) return webRefuseName(name);
        // Reached only by members that have a piece kind and an acceptable name, so skipped and
        // refused ones are not remembered.
        davgetRememberMember(pkg, url, resp);
        char* urlText = webCopyText(a, url.data(), static_cast<int64_t>(url.size()));
        int32_t urlLength = static_cast<int32_t>(url.size());
        char* enc = encoding.empty() ? nullptr : webCopyText(a, encoding.data(), static_cast<int64_t>(encoding.size()));
        int32_t encLength = enc ? static_cast<int32_t>(encoding.size()) : 0;
        StatusCode st = (!urlText || (!encoding.empty() && !enc))
                            ? VX_E_NOMEM
                            : webAddHtmlPiece(a, set, kind, name, urlText, urlLength, enc, encLength, offset, {});
        // Both frees run on success and failure alike, which relies on webAddHtmlPiece clearing
        // these variables for texts it has taken.
        webFreeText(a, urlText, urlLength);
        webFreeText(a, enc, encLength);
        if (st) return st;
    }
    return 0;
}
