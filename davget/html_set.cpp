// HTML set assembly from loose members and from sub-collections.
#include "davget/html_set.h"
#include <cstring>
#include <string>
#include <vector>
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "davget/dav_get_http.h"
#include "davget/dav_hrefs.h"
#include "davget/multistatus.h"
#include "davput/dav_property_set.h"
#include "davput/davput_internal.h"
#include "common/contract/zipget_status.h"

namespace {

// Gathers the pieces of an HTML set into the HtmlSetArea of one entry. Pieces come either one at a
// time from loose members, through davgetAddLoosePiece, or all together from a PROPFIND of a
// sub-collection, through davgetReadHtmlSet. Both end in addPiece, which appends bodies and
// framesets to growing arrays and puts contents, frame and pages into single slots. URL and
// encoding texts move into the piece and the caller's variables are cleared, so a caller can free
// its own variables afterwards whatever happened. davgetFreeHtmlPieces takes the whole set apart
// again.
enum PieceKind { kNoPiece = 0, kBody = 1, kContents = 2, kFrame = 3, kPages = 4, kFrameset = 5 };

// Frees the texts but not the item, because contents, frame and pages are embedded in the set
// while body and frameset records are allocated one by one.
void freeItem(HostAllocator* a, HtmlBodyItem& p) {
    davFreeText(a, p.name, p.nameLength);
    davFreeText(a, p.url, p.urlLength);
    davFreeText(a, p.encoding, p.encodingLength);
}

// Fills a piece: its name (copied), URL and encoding (moved in).
StatusCode fillItem(HostAllocator* a, HtmlBodyItem& p, std::string_view name, char*& url, int32_t& urlLength,
                    char*& encoding, int32_t& encodingLength, int32_t encodingOffset) {
    // Drops what the item held before, so a second contents, frame or pages piece replaces the
    // first.
    freeItem(a, p);
    // The name is copied before anything moves. If the copy fails, URL and encoding still belong
    // to the caller.
    p.name = davCopyText(a, name.data(), static_cast<int64_t>(name.size()));
    if (!p.name) return VX_E_NOMEM;
    p.nameLength = static_cast<int32_t>(name.size());
    p.nameKind = 0;
    p.url = url;
    p.urlLength = urlLength;
    // Clearing the caller's pointer and length marks the text as handed over; otherwise the
    // caller's later free would release text the piece now owns.
    url = nullptr;
    urlLength = 0;
    p.encoding = encoding;
    p.encodingLength = encodingLength;
    encoding = nullptr;
    encodingLength = 0;
    p.encodingOffset = encodingOffset;
    return 0;
}

// Grows a pointer array by one 8-byte slot: with 3 items the block goes from 24 to 32 bytes, and
// the first item gets a fresh block of 8. The count rises only after the growth succeeded, so on
// failure the array and its count are unchanged and the item is still the caller's to free.
template <class T>
StatusCode append(HostAllocator* a, T**& array, int32_t& count, T* item) {
    auto* grown = static_cast<T**>(array ? vxPoolBlockResize(a, array, int64_t{count} * 8, int64_t{count} * 8 + 8, 0)
                                         : pubAlloc(a, 8, 0));
    if (!grown) return VX_E_NOMEM;
    array = grown;
    array[count++] = item;
    return 0;
}

// On success the set owns the moved texts. A kind outside the enum's pieces is not an error: the
// call returns 0 and leaves URL and encoding with the caller.
StatusCode addPiece(HostAllocator* a, HtmlSetArea& set, int32_t kind, std::string_view name, char*& url,
                    int32_t& urlLength, char*& encoding, int32_t& encodingLength, int32_t encodingOffset,
                    std::string_view mimeType) {
    switch (kind) {
        case kBody: {
            auto* p = static_cast<HtmlBodyItem*>(pubAlloc(a, sizeof(HtmlBodyItem), kDavRecordFlags));
            if (!p) return VX_E_NOMEM;
            StatusCode st = fillItem(a, *p, name, url, urlLength, encoding, encodingLength, encodingOffset);
            if (!st) st = append(a, set.bodies, set.bodyCount, p);
            // The item may already have taken the URL and encoding when append fails, so they are
            // freed with it and the caller finds its variables cleared.
            if (st) {
                freeItem(a, *p);
                pubFree(a, p, sizeof(HtmlBodyItem), 0);
            }
            return st;
        }
        case kFrameset: {
            auto* p = static_cast<FramesetItem*>(pubAlloc(a, sizeof(FramesetItem), kDavRecordFlags));
            if (!p) return VX_E_NOMEM;
            StatusCode st = fillItem(a, p->piece, name, url, urlLength, encoding, encodingLength, encodingOffset);
            // Framesets are the one kind that keeps a MIME type; for the others the argument is
            // ignored.
            if (!st && !mimeType.empty()) {
                p->mimeType = davCopyText(a, mimeType.data(), static_cast<int64_t>(mimeType.size()));
                p->mimeTypeLength = static_cast<int32_t>(mimeType.size());
                if (!p->mimeType) st = VX_E_NOMEM;
            }
            if (!st) st = append(a, set.framesets, set.framesetCount, p);
            if (st) {
                freeItem(a, p->piece);
                davFreeText(a, p->mimeType, p->mimeTypeLength);
                pubFree(a, p, sizeof(FramesetItem), 0);
            }
            return st;
        }
        case kContents: return fillItem(a, set.contents, name, url, urlLength, encoding, encodingLength, encodingOffset);
        case kFrame: return fillItem(a, set.frame, name, url, urlLength, encoding, encodingLength, encodingOffset);
        case kPages: return fillItem(a, set.pages, name, url, urlLength, encoding, encodingLength, encodingOffset);
        default: return 0;
    }
}

}  // namespace

void davgetFreeHtmlPieces(HostAllocator* a, HtmlSetArea& set) {
    for (int32_t i = 0; i < set.bodyCount; ++i)
        if (HtmlBodyItem* p = set.bodies[i]) {
            freeItem(a, *p);
            pubFree(a, p, sizeof(HtmlBodyItem), 0);
        }
    // The size passed must match what append allocated, 8 bytes for each counted item, so 3 bodies
    // give 24.
    if (set.bodies) pubFree(a, set.bodies, int64_t{set.bodyCount} * 8, 0);
    for (int32_t i = 0; i < set.framesetCount; ++i)
        if (FramesetItem* p = set.framesets[i]) {
            freeItem(a, p->piece);
            davFreeText(a, p->mimeType, p->mimeTypeLength);
            pubFree(a, p, sizeof(FramesetItem), 0);
        }
    if (set.framesets) pubFree(a, set.framesets, int64_t{set.framesetCount} * 8, 0);
    freeItem(a, set.frame);
    freeItem(a, set.contents);
    freeItem(a, set.pages);
    // Null arrays and zero counts make the set empty again, and append starts a fresh block when
    // it finds a null array.
    std::memset(&set, 0, sizeof set);
}

StatusCode davgetAddLoosePiece(DavgetInstance* inst, DavEntry* owner, DavEntry* piece) {
    HostAllocator* a = inst->allocator;
    // Taken as a string of its own before the URL moves into the set.
    std::string name = davgetLastSegment(std::string_view(piece->url, static_cast<size_t>(piece->urlLength)));
    std::string_view mime(piece->common.mimeType ? piece->common.mimeType : "",
                          piece->common.mimeType ? static_cast<size_t>(piece->common.mimeTypeLength) : 0);
    std::string mimeCopy(mime);
    // The founding call must come before the other pieces are added, since it zeroes the owner's
    // area and would lose pieces gathered earlier.
    if (owner == piece) {
        // The founding member's own fields give way to the set's pieces.
        char* url = piece->url;
        int32_t urlLength = piece->urlLength;
        char* encoding = piece->encoding;
        int32_t encodingLength = piece->encodingLength;
        piece->url = nullptr;
        piece->urlLength = 0;
        piece->encoding = nullptr;
        piece->encodingLength = 0;
        // The area held the member's own data until now. It must be all zero before addPiece reads
        // it as a set, because append trusts its array pointers and counts.
        std::memset(&piece->common.area, 0, sizeof piece->common.area);
        StatusCode st = addPiece(a, owner->common.area.html, piece->pieceKind, name, url, urlLength, encoding,
                                 encodingLength, piece->encodingOffset, mimeCopy);
        // Frees what addPiece did not take, as when the kind is none of the set's or the name
        // could not be copied. After a move both variables are null.
        davFreeText(a, url, urlLength);
        davFreeText(a, encoding, encodingLength);
        return st;
    }
    // The piece's own fields are passed by reference, so a move clears them in the piece and its
    // record no longer owns the texts.
    return addPiece(a, owner->common.area.html, piece->pieceKind, name, piece->url, piece->urlLength, piece->encoding,
                    piece->encodingLength, piece->encodingOffset, mimeCopy);
}

StatusCode davgetReadHtmlSet(DavgetInstance* inst, DavPackage* pkg, DavGetHttp& http, DavEntry* entry,
                             XmlDocument* body) {
    HostAllocator* a = inst->allocator;
    std::string_view setUrl(entry->url, static_cast<size_t>(entry->urlLength));
    DavGetRequest r;
    if (StatusCode st = http.request(setUrl, r)) return st;
    XmlDocument* reply = nullptr;
    int32_t status = 0;
    // Status 423 (Locked) is tried again after a pause, at most twice: attempts 1 and 2 loop, and
    // a third 423 falls through to the report below.
    for (int attempt = 1;; ++attempt) {
        if (reply) reply->release(reply);
        reply = nullptr;
        StatusCode st = r->sendPropfind(r.r, 1, body, &status, &reply);
        if (st) return http.report(r.r, st, kLabelPropfind, status);
        if (status == 423 && attempt < 3) {
            vxSleep(200, 0, 0);
            continue;
        }
        // A 207 (Multi-Status) without a document is treated as a failure as well, since the code
        // below needs the reply.
        if (status != 207 || !reply) {
            if (reply) reply->release(reply);
            return http.report(r.r, 0, kLabelPropfind, status);
        }
        break;
    }
    // Releases the reply on each return from here on. It is declared before responses, so the
    // parsed list is destroyed first and the document after it.
    struct ReplyRelease {
        XmlDocument* d;
        ~ReplyRelease() { d->release(d); }
    } release{reply};
    std::vector<DavReplyResponse> responses;
    std::string_view pkgUrl(pkg->url, static_cast<size_t>(pkg->urlLength));
    if (StatusCode st = davgetParseMultistatus(pkgUrl, reply, davprop::kNamespace, pkg->namespaces, responses))
        return st;
    HtmlSetArea& set = entry->common.area.html;
    // Cleared only after the reply was fetched and parsed, so an earlier failure leaves the
    // entry's area as it was.
    std::memset(&entry->common.area, 0, sizeof entry->common.area);
    for (const DavReplyResponse& resp : responses) {
        // The reply can list the collection itself next to its members; that response is no piece.
        if (resp.href.empty() || davgetSameResource(resp.href, setUrl)) continue;
        if (!davgetMemberHref(setUrl, resp.href)) {
            davgetForeignHref(resp.href);
            continue;
        }
        std::string name = davgetLastSegment(resp.href);
        std::string url = davgetHrefUrl(setUrl, resp.href);
        // These start afresh for each member. If a member carries several piece properties, the
        // last one in the reply decides the kind.
        int32_t kind = kNoPiece, offset = 0;
        std::string_view encoding;
        for (const DavReplyProperty& p : resp.properties) {
            if (p.ns != davprop::kNamespace) continue;
            std::string_view v = p.values.empty() ? std::string_view() : p.values.front().text;
            int64_t n = 0;
            switch (davgetLookupProperty(p.name)) {
                case kWordBody: kind = kBody; break;
                case kWordContents: kind = kContents; break;
                case kWordFrame: kind = kFrame; break;
                case kWordPages: kind = kPages; break;
                case kWordFrameset: kind = kFrameset; break;
                case kWordEncoding: encoding = v; break;
                case kWordEncodingOffset:
                    // A value that is no number, is negative or exceeds INT32_MAX leaves the
                    // offset at 0.
                    if (davgetReadInteger(v, &n) && n >= 0 && n <= INT32_MAX) offset = static_cast<int32_t>(n);
                    break;
                default: break;
            }
        }
        // Members without a piece property are passed over before the name check, so an unrelated
        // file with an odd name does not fail the set.
        if (kind == kNoPiece) continue;
        // Only a piece's name is used, as a file name by the caller.
        if (!davgetSafeName(name)) {
            vxMsgArgsSet({insText(name.data(), static_cast<int64_t>(name.size()))});
            return PUB_E_UNSAFE_NAME;
        }
        char* urlText = davCopyText(a, url.data(), static_cast<int64_t>(url.size()));
        int32_t urlLength = static_cast<int32_t>(url.size());
        // No encoding is a valid case and gives null; the test below tells it apart from a failed
        // copy.
        char* enc = encoding.empty() ? nullptr : davCopyText(a, encoding.data(), static_cast<int64_t>(encoding.size()));
        int32_t encLength = enc ? static_cast<int32_t>(encoding.size()) : 0;
        StatusCode st = (!urlText || (!encoding.empty() && !enc))
                            ? VX_E_NOMEM
                            : addPiece(a, set, kind, name, urlText, urlLength, enc, encLength, offset, {});
        davFreeText(a, urlText, urlLength);
        davFreeText(a, enc, encLength);
        // Pieces added so far stay in the set on failure, and davgetFreeHtmlPieces is what
        // releases them.
        if (st) return st;
    }
    return 0;
}
