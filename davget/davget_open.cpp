// Opening a package collection: two PROPFINDs (the collection, then its members), the package
// properties, one entry per typed member in position order, HTML sets and nested packages.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"
#include "davget/dav_get_http.h"
#include "webio/date_values.h"
#include "webio/dav_hrefs.h"
#include "davget/davget_ops.h"
#include "davget/html_subcollection.h"
#include "davget/package_snapshot.h"
#include "webio/html_set.h"
#include "webio/multistatus.h"
#include "webio/dav_property_set.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"
#include "webio/dav_swap_records.h"
#include "webio/web_entries.h"
#include "webio/web_reader.h"
#include "common/contract/kind_words.h"

namespace {

constexpr int kLockedTries = 3;
constexpr int64_t kLockedPauseMs = 200;

std::string_view firstValue(const DavReplyProperty& p) {
    return p.values.empty() ? std::string_view() : p.values.front().text;
}

int32_t intValue(const DavReplyProperty& p) {
    int64_t v = 0;
    if (!webReadInteger(firstValue(p), &v) || v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int32_t>(v);
}

// Names from the server are UTF-8; the records hold session text.
std::string sessionText(std::string_view utf8) {
    int32_t enc = qelSessionEncoding();
    if (enc == kEncodingUtf8 || utf8.empty()) return std::string(utf8);
    std::string out(utf8.size() * 4 + 4, '\0');
    int64_t written = 0;
    if (vxTranscode(kEncodingUtf8, enc, utf8.data(), static_cast<int64_t>(utf8.size()), out.data(),
                    static_cast<int64_t>(out.size()), &written) != 0)
        return std::string(utf8);
    out.resize(static_cast<size_t>(written));
    return out;
}

}  // namespace

XmlDocument* davgetAllpropBody(DavgetInstance* inst) {
    XmlDocument* doc = webPropfindDocument(inst->session->xml, inst->journal, davflag::kAllProp);
    if (!doc) return nullptr;
    XmlNode* root = doc->documentElement(doc);
    XmlNode* e = doc->createElement(doc, "dav:allprop", 11, nullptr, inst->journal);
    if (!root || !e || !root->appendChild(root, e, 0, 1, inst->journal)) {
        doc->release(doc);
        return nullptr;
    }
    return doc;
}

namespace {

struct Reply {
    XmlDocument* d = nullptr;
    ~Reply() { reset(); }
    void reset() {
        if (d) d->release(d);
        d = nullptr;
    }
};

// The name/value properties (those of other namespaces) appended to the text, in the order
// they were given when the writer kept it (a server lists them in an order of its own).
StatusCode appendNameValues(HostAllocator* a, const DavReplyResponse& r, char** text, int32_t* length) {
    std::vector<const DavReplyProperty*> given;
    std::vector<std::string_view> order;
    for (const DavReplyProperty& p : r.properties) {
        if (p.ns != davprop::kNamespace) given.push_back(&p);
        else if (p.name == davprop::kNameValueOrder)
            for (const DavReplyValue& v : p.values)
                for (size_t at = 0; at < v.text.size();) {
                    size_t end = std::min(v.text.find_first_of(" ,", at), v.text.size());
                    if (end > at) order.push_back(std::string_view(v.text).substr(at, end - at));
                    at = end + 1;
                }
    }
    auto place = [&](const DavReplyProperty* p) {
        return static_cast<size_t>(std::find(order.begin(), order.end(), p->name) - order.begin());
    };
    std::stable_sort(given.begin(), given.end(), [&](auto* x, auto* y) { return place(x) < place(y); });
    for (const DavReplyProperty* p : given)
        if (StatusCode st = webAppendNameValue(a, *p, text, length)) return st;
    return 0;
}

StatusCode packageProperties(DavgetInstance* inst, DavPackage* pkg, const DavReplyResponse& r) {
    HostAllocator* a = inst->allocator;
    PackageHandle& c = pkg->common;
    int32_t informat = 0;
    StatusCode st = appendNameValues(a, r, &c.nameValueText, &c.nameValueLength);
    for (const DavReplyProperty& p : r.properties) {
        if (st) break;
        if (p.ns != davprop::kNamespace) continue;
        const DavWord word = webLookupProperty(p.name);
        if (word == kWordVersion) c.formatVersion = intValue(p);
        else webPackageTextOrDate(a, word, firstValue(p), c, &informat, &st);
    }
    if (informat) vxFormatRelease(informat);
    return st;
}

struct EntryLoad {
    bool htmlSet = false;
    uint32_t referenceKind = 0;
};

StatusCode entryProperties(DavgetInstance* inst, DavEntry* e, const DavReplyResponse& r, EntryLoad& load) {
    HostAllocator* a = inst->allocator;
    PackageEntry& c = e->common;
    if (StatusCode st = appendNameValues(a, r, &c.nameValueText, &c.nameValueLength)) return st;
    for (const DavReplyProperty& p : r.properties) {
        StatusCode st = 0;
        if (p.ns != davprop::kNamespace) continue;
        std::string_view v = firstValue(p);
        int64_t n = 0;
        switch (webLookupProperty(p.name)) {
            case kWordType: c.kind = webEntryKindOfType(v); break;
            case kWordViewer:
                c.kind = ENTRY_VIEWER;
                e->viewerKind = pubEqualNoCase(v.data(), static_cast<int32_t>(v.size()), "HTML", 4) ? VIEWER_HTML
                                                                                                     : VIEWER_TEXT;
                break;
            case kWordHtmlSet: load.htmlSet = true; break;
            case kWordBody: e->pieceKind = 1; break;
            case kWordContents: e->pieceKind = 2; break;
            case kWordFrame: e->pieceKind = 3; break;
            case kWordPages: e->pieceKind = 4; break;
            case kWordFrameset: e->pieceKind = 5; break;
            case kWordHtmlLooseSet: e->looseSet = intValue(p); break;
            case kWordDescription: st = webReplaceText(a, v, &c.description, &c.descriptionLength); break;
            case kWordMimeType: st = webReplaceText(a, v, &c.mimeType, &c.mimeTypeLength); break;
            case kWordEncoding: st = webReplaceText(a, v, &e->encoding, &e->encodingLength); break;
            case kWordVersion: c.version = intValue(p); break;
            case kWordPosition: e->position = intValue(p); break;
            case kWordMaximumLength: e->maximumLength = intValue(p); break;
            case kWordEncodingOffset: e->encodingOffset = intValue(p); break;
            case kWordObservations:
                if (webReadInteger(v, &n)) e->observations = n;
                break;
            case kWordCsvSeparator:
                if (!v.empty()) e->csvSeparator = static_cast<uint8_t>(v.front());
                break;
            case kWordCsvNoVariableNames: e->csvFlags |= kRetrieveCsvNoVariables; break;
            case kWordCsvNoLabels: e->csvFlags |= kRetrieveCsvNoLabels; break;
            case kWordCsvUtf8: e->csvFlags |= kRetrieveCsvUtf8; break;
            case kWordReferenceType: load.referenceKind = referenceKindOfWord(v); break;
            default: break;
        }
        if (st) return st;
    }
    return 0;
}

// Sends the PROPFIND; a locked resource is asked again, three tries in all.
StatusCode propfind(DavGetHttp& http, HttpRequest* r, int32_t depth, XmlDocument* body, Reply& reply) {
    int32_t status = 0;
    for (int attempt = 1;; ++attempt) {
        reply.reset();
        StatusCode st = r->sendPropfind(r, depth, body, &status, &reply.d);
        if (st) return http.report(r, st, kLabelPropfind, status);
        if (status == 423 && attempt < kLockedTries) {
            vxSleep(kLockedPauseMs, 0, 0);
            continue;
        }
        if (status != 207 || !reply.d) return http.report(r, 0, kLabelPropfind, status);
        return 0;
    }
}

// What stopped or running publishes left beside a URL that answered 404: nothing, a writer
// between its moves, or an interrupted replace whose package is at *aside. A parent listing that
// failed or answered 5xx may hide a package moved aside: its failure is the answer, not the 404.
StatusCode besideEmptyUrl(DavgetInstance* inst, DavGetHttp& http, std::string_view url, std::string* aside,
                          swapio::Verdict* verdict) {
    *verdict = swapio::Verdict::none;
    DavGetRequest r;
    if (StatusCode st = http.request(webSwapParent(url), r)) return st;
    XmlDocument* body = webSwapPropfindBody(inst->session->xml, inst->journal);
    if (!body) return VX_E_NOMEM;
    std::vector<swapio::Record> records;
    int32_t status = 0;
    StatusCode st = webListSwapRecords(r.r, body, url, &records, &status);
    body->release(body);
    if (st || status >= 500) return http.report(r.r, st, kLabelPropfind, status);
    *verdict = swapio::readerVerdict(records, aside);
    return 0;
}

// The first PROPFIND of a package. A URL that is empty while a publish replaces what it held
// is looked at again a moment later; when it stays empty the reader is told why, never a bare
// 404: a replace under way, or one that was interrupted and where the package is.
StatusCode firstPropfind(DavgetInstance* inst, DavGetHttp& http, HttpRequest* r, std::string_view url,
                         XmlDocument* body, Reply& reply) {
    constexpr int kLooks = 4;
    constexpr int64_t kLookPauseMs = 250;
    for (int look = 1;; ++look) {
        int32_t status = 0;
        StatusCode st = 0;
        for (int attempt = 1;; ++attempt) {
            reply.reset();
            st = r->sendPropfind(r, 0, body, &status, &reply.d);
            if (st || status != 423 || attempt >= kLockedTries) break;
            vxSleep(kLockedPauseMs, 0, 0);
        }
        if (st) return http.report(r, st, kLabelPropfind, status);
        if (status == 207 && reply.d) return 0;
        if (status != 404) return http.report(r, 0, kLabelPropfind, status);
        std::string aside;
        swapio::Verdict verdict = swapio::Verdict::none;
        if (StatusCode s = besideEmptyUrl(inst, http, url, &aside, &verdict)) return s;
        // Nothing beside it: a swap that ended while the listing went shows the package now.
        if (verdict == swapio::Verdict::none && look == 1) {
            look = kLooks - 1;
            continue;
        }
        if (verdict == swapio::Verdict::none) return http.report(r, 0, kLabelPropfind, status);
        if (verdict == swapio::Verdict::busy && look < kLooks) {
            vxSleep(kLookPauseMs, 0, 0);
            continue;
        }
        return webSayReaderVerdict(url, aside, verdict);
    }
}

bool isArchiveResource(const DavReplyResponse& r) {
    for (const DavReplyProperty& p : r.properties)
        if (p.ns == davprop::kNamespace && p.name == davprop::kType &&
            pubEqualNoCase(firstValue(p).data(), static_cast<int32_t>(firstValue(p).size()), "binarypackage", 13))
            return true;
    return false;
}

DavEntry* newEntry(DavgetInstance* inst, DavPackage* pkg, const std::string& url, const std::string& name) {
    HostAllocator* a = inst->allocator;
    auto* e = static_cast<DavEntry*>(pubAlloc(a, sizeof(DavEntry), kDavRecordFlags));
    if (!e) return nullptr;
    e->common.package = &pkg->common;
    e->url = webCopyText(a, url.data(), static_cast<int64_t>(url.size()));
    e->urlLength = static_cast<int32_t>(url.size());
    e->common.name = webCopyText(a, name.data(), static_cast<int64_t>(name.size()));
    e->common.nameLength = static_cast<int32_t>(name.size());
    if (!e->url || !e->common.name) {
        davgetFreeEntry(inst, e, a);
        return nullptr;
    }
    return e;
}

// Members of a collection that are no entries: how many, and the first one's name.
struct UntypedMembers {
    int64_t count = 0;
    std::string first;
    void say() const {
        if (count == 0) return;
        vxMsgArgsSet({insText(first.data(), static_cast<int64_t>(first.size())), insInt(count)});
        vxStatusIssue(0, PUB_S_UNTYPED_MEMBER);
    }
};

// One member response as an entry: null (and 0) for a member left out. Untyped members are
// left out whatever their names; a typed one whose name is unsafe as a file name fails the open.
StatusCode memberEntry(DavgetInstance* inst, DavPackage* pkg, DavGetHttp& http, XmlDocument* body,
                       const DavReplyResponse& r, DavEntry** out, UntypedMembers* untyped) {
    *out = nullptr;
    std::string_view pkgUrl(pkg->url, static_cast<size_t>(pkg->urlLength));
    if (r.href.empty() || webSameResource(r.href, pkgUrl)) return 0;
    // Nothing outside the collection is fetched with the package's credentials.
    if (!webMemberHref(pkgUrl, r.href)) {
        davgetForeignHref(r.href);
        return 0;
    }
    const std::string given = webLastSegment(r.href);
    std::string name = sessionText(given);
    std::string url = webHrefUrl(pkgUrl, r.href);
    DavEntry* e = newEntry(inst, pkg, url, name);
    if (!e) return VX_E_NOMEM;
    EntryLoad load;
    StatusCode st = entryProperties(inst, e, r, load);
    // Only a sub-collection holds pieces; a loose piece may carry the flag as well.
    bool set = load.htmlSet && r.collection;
    bool typed = e->common.kind != 0 || e->looseSet != 0 || set;
    // Said once per listing, after it: a collection of many foreign files must not become as
    // many lines.
    if (!st && !typed && untyped->count++ == 0) untyped->first = name;
    if (!st && typed && !webSafeName(given)) st = webRefuseName(given);
    if (!st && typed && set) {
        st = davgetReadHtmlSet(inst, pkg, http, e, body);
        if (!st) e->common.kind = ENTRY_HTML;
    }
    if (st || !typed) {
        davgetFreeEntry(inst, e, inst->allocator);
        return st;
    }
    davgetRememberMember(pkg, url, r);
    if (e->common.kind == ENTRY_REFERENCE) e->common.area.reference.referenceKind = load.referenceKind;
    if (e->common.kind == ENTRY_VIEWER) e->common.area.viewer.viewerKind = e->viewerKind ? e->viewerKind : VIEWER_TEXT;
    *out = e;
    return 0;
}

// Member responses into entries as the listing arrives (unsorted; loose HTML pieces joined to
// their set): a response that gives no entry is dropped at once, so a listing of any length
// holds no more than the entries it gives.
struct EntryBuilder {
    DavgetInstance* inst;
    DavPackage* pkg;
    DavGetHttp& http;
    XmlDocument* body;
    std::vector<DavEntry*> entries{};
    std::unordered_map<int32_t, DavEntry*> looseOwners{};

    StatusCode stopped = 0;   // the entry's own failure, which ended the listing
    UntypedMembers untyped{}; // members without a type, left out
    int64_t members = 0;      // member resources taken, as a completion mark counts them
    // What the listing shows of the collection itself, to be compared with what it showed first.
    bool selfSeen = false;
    std::string selfMark{}, selfType{};

    static StatusCode add(void* self, const DavReplyResponse& r) {
        auto* b = static_cast<EntryBuilder*>(self);
        return b->stopped = b->member(r);
    }

    StatusCode member(const DavReplyResponse& r) {
        if (webSameResource(r.href, std::string_view(pkg->url, static_cast<size_t>(pkg->urlLength)))) {
            selfSeen = true;
            selfMark = davgetCompleteMark(r);
            selfType = davgetTypeOf(r);
            return 0;
        }
        DavEntry* e = nullptr;
        if (StatusCode st = memberEntry(inst, pkg, http, body, r, &e, &untyped)) return st;
        if (!e) return 0;
        ++members;
        if (e->looseSet != 0) {
            DavEntry*& owner = looseOwners[e->looseSet];
            bool own = owner == nullptr;
            if (own) {
                owner = e;
                e->common.kind = ENTRY_HTML;
            }
            StatusCode st = webAddLoosePiece(inst, owner, e);
            if (st || !own) davgetFreeEntry(inst, e, inst->allocator);
            if (st || !own) return st;
        }
        entries.push_back(e);
        return 0;
    }
    ~EntryBuilder() {
        HoldGuard hold;
        for (DavEntry* e : entries) davgetFreeEntry(inst, e, inst->allocator);
    }
};

// The Depth 1 PROPFIND, its reply walked into entries as it arrives; a locked collection is
// asked again, as the first PROPFIND is.
StatusCode listMembers(DavGetHttp& http, HttpRequest* r, XmlDocument* body, std::string_view url,
                       const NameValuePair* chain, EntryBuilder& builder) {
    int32_t status = 0;
    for (int attempt = 1;; ++attempt) {
        for (DavEntry* e : builder.entries) davgetFreeEntry(builder.inst, e, builder.inst->allocator);
        builder.entries.clear();
        builder.looseOwners.clear();
        builder.members = 0;
        builder.untyped = {};
        builder.selfSeen = false;
        DavMultistatusStream walk(davprop::kNamespace, chain, &EntryBuilder::add, &builder);
        builder.stopped = 0;
        StatusCode st = r->sendPropfindTo(r, 1, body, &status, &walk);
        if (st && st == builder.stopped) return st;
        if (st) return http.report(r, st, kLabelPropfind, status);
        if (status == 423 && attempt < kLockedTries) {
            vxSleep(kLockedPauseMs, 0, 0);
            continue;
        }
        // Gone since the first PROPFIND found it: a publish put another package in its place.
        if (status == 404) return davgetIncomplete(url, "another publish replaced it while it was read; read it again");
        if (status != 207) return http.report(r, 0, kLabelPropfind, status);
        return walk.walker.finish(url);
    }
}

// Before anything else of a package is read: a package being written is refused, and a
// nested package must carry the mark its parent's listing showed for it.
StatusCode checkMarkFirst(DavPackage* pkg, const DavReplyResponse& self) {
    std::string_view url(pkg->url, static_cast<size_t>(pkg->urlLength));
    if (davgetMarkedIncomplete(self)) {
        swapio::Seen seen = webSeenOf(self);
        std::string writer = seen.identity.substr(std::string_view("incomplete ").size());
        if (swaprec::leaseAlive(seen.lease)) return davgetIncomplete(url, "the writer " + writer + " is writing it");
        return davgetIncomplete(url, "it is being written, or its writer " + writer + " stopped; a publish without "
                                     "IF_EXISTS replaces it");
    }
    const DavSnapshot* parent = pkg->parent ? pkg->parent->snapshot : nullptr;
    if (!parent) return 0;
    auto it = parent->nestedMarks.find(std::string(url));
    if (it != parent->nestedMarks.end() && it->second != pkg->snapshot->mark)
        return davgetIncomplete(url, "it changed while it was read");
    return 0;
}

// The members listed must be the ones the mark counts, in the same state of the package: the
// collection shows again the type and mark it showed first (a package moved away while the
// server answers shows its folder without properties).
StatusCode checkMembers(DavPackage* pkg, std::string_view firstType, const EntryBuilder& listed) {
    const std::string& mark = pkg->snapshot->mark;
    std::string_view url(pkg->url, static_cast<size_t>(pkg->urlLength));
    if ((listed.selfSeen || !mark.empty()) &&
        (!listed.selfSeen || listed.selfMark != mark || listed.selfType != firstType))
        return davgetIncomplete(url, "it changed while it was read");
    if (mark.empty()) return 0;   // written before marks: read as it always was
    int64_t expected = 0;
    if (!davprop::markCount(mark, &expected)) return davgetIncomplete(url, "its completion mark cannot be read");
    if (expected == listed.members) return 0;
    std::string why = "its completion mark counts " + std::to_string(expected) + " entries, " +
                      std::to_string(listed.members) + " are there";
    return davgetIncomplete(url, why);
}

}  // namespace

StatusCode davgetLoadPackage(DavgetInstance* inst, DavPackage* pkg) {
    DavGetHttp http(inst, pkg->options);
    if (StatusCode st = http.init()) return st;
    XmlDocument* bodyDoc = davgetAllpropBody(inst);
    if (!bodyDoc) return http.failure();
    struct BodyRelease {
        XmlDocument* d;
        ~BodyRelease() { d->release(d); }
    } bodyRelease{bodyDoc};
    std::string_view url(pkg->url, static_cast<size_t>(pkg->urlLength));
    DavGetRequest r;
    if (StatusCode st = http.request(url, r)) return st;

    NameValuePair* chain = pkg->namespaces;
    Reply reply;
    StatusCode first = pkg->topLevel ? firstPropfind(inst, http, r.r, url, bodyDoc, reply)
                                     : propfind(http, r.r, 0, bodyDoc, reply);
    if (first) return first;
    DavReplyList responses;
    if (StatusCode st = webParseMultistatus(url, reply.d, davprop::kNamespace, chain, responses)) {
        // An archive resource carries its properties too; a plain file says nothing.
        if (pkg->topLevel && !responses.empty() && !responses.front().collection) return davgetNotPackage(url);
        return st;
    }
    if (responses.empty()) return davgetNotPackage(url);
    const DavReplyResponse& self = responses.front();
    DavSnapshot* snapshot = davgetSnapshot(pkg);
    if (!snapshot) return VX_E_NOMEM;
    snapshot->mark = davgetCompleteMark(self);
    if (!self.collection) {
        if (!pkg->topLevel || !isArchiveResource(self)) return davgetNotPackage(url);
        davgetRememberMember(pkg, std::string(url), self);
        responses.clear();
        reply.reset();
        r.reset();
        return davgetOpenArchivePackage(inst, pkg);
    }
    if (StatusCode st = checkMarkFirst(pkg, self)) return st;
    if (StatusCode st = packageProperties(inst, pkg, self)) return st;
    const std::string firstType(davgetTypeOf(self));
    responses.clear();

    reply.reset();
    EntryBuilder builder{inst, pkg, http, bodyDoc};
    if (StatusCode st = listMembers(http, r.r, bodyDoc, url, chain, builder)) return st;
    builder.untyped.say();
    std::vector<DavEntry*> entries;
    if (StatusCode st = checkMembers(pkg, firstType, builder)) return st;
    entries.swap(builder.entries);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DavEntry* x, const DavEntry* y) { return x->position < y->position; });
    PackageEntry** link = &pkg->common.entries;
    for (DavEntry* e : entries) {
        *link = &e->common;
        link = &e->common.next;
    }
    pkg->common.entryList = pkg->common.entries;
    pkg->common.entryCount = static_cast<int32_t>(entries.size());
    return 0;
}

StatusCode davgetOpenPackage(void* instance, void* location, void* options, PackageHandle** out) {
    auto* inst = static_cast<DavgetInstance*>(instance);
    auto* loc = static_cast<DavLocation*>(location);
    auto* opts = static_cast<DavOptions*>(options);
    if (!inst || !loc || !out) {
        if (inst) {
            davgetFreeLocation(inst, loc);
            davgetFreeOptions(opts);
        }
        return VX_E_BAD_ARGUMENT;
    }
    HostAllocator* a = inst->allocator;
    auto* pkg = static_cast<DavPackage*>(pubAlloc(a, sizeof(DavPackage), kDavRecordFlags));
    if (!pkg) {
        davgetFreeLocation(inst, loc);
        davgetFreeOptions(opts);
        return VX_E_NOMEM;
    }
    pkg->instance = inst;
    pkg->url = loc->url;
    pkg->urlLength = loc->urlLength;
    pkg->uri = loc->uri;
    pkg->options = opts;
    pkg->topLevel = 1;
    pubFree(a, loc, sizeof(DavLocation), 0);

    StatusCode st = 0;
    if (opts && opts->namespaces) {
        pkg->namespacesText = webCopyText(a, opts->namespaces, opts->namespacesLength);
        pkg->namespacesLength = opts->namespacesLength;
        if (!pkg->namespacesText) st = VX_E_NOMEM;
        if (!st)
            st = pubParseNameValueList(&pkg->namespaces, qelSessionEncoding(), pkg->namespacesText,
                                       &pkg->namespacesLength, kNvCaseKept, a);
        for (NameValuePair* n = pkg->namespaces; !st && n; n = n->next)
            if (n->nameLength == 3 && std::memcmp(n->name, "qel", 3) == 0) st = PUB_E_RESERVED_PREFIX;
    }
    if (!st) st = davgetLoadPackage(inst, pkg);
    if (st) {
        davgetFreePackage(inst, pkg, a);
        return st;
    }
    *out = pkg->archivePackage ? pkg->archivePackage : &pkg->common;
    return 0;
}
