// Opening a package from a SharePoint list: the package's folder item gives the package
// columns; each item of the folder (listed page by page) becomes an entry record, loose HTML
// pieces join their set, an HTML set's folder gives its pieces; a package stored as one
// archive is read through zipget.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"
#include "common/url.h"
#include "webio/date_values.h"
#include "webio/dav_hrefs.h"
#include "webio/html_set.h"
#include "webio/multistatus.h"
#include "webio/site_columns.h"
#include "webio/site_mark.h"
#include "common/web_url.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/web_entries.h"
#include "webio/web_reader.h"
#include "webio/dav_session.h"
#include "webio/web_reader.h"
#include "siteget/site_requests.h"
#include "siteget/siteget_ops.h"
#include "webio/swap_machine.h"
#include "common/contract/kind_words.h"
#include "pkgio/property_keys.h"
#include "pkgio/entry_versions.h"

namespace {

enum PieceKind { kNoPiece = 0, kBody = 1, kContents = 2, kFrame = 3, kPages = 4, kFrameset = 5 };

// Number columns come back as "20.0000000000000": the integer part counts; other text is 0.
int64_t integerOf(std::string_view v, int64_t limit = INT32_MAX) {
    if (size_t dot = v.find('.'); dot != std::string_view::npos) v = v.substr(0, dot);
    int64_t n = 0;
    if (!webReadInteger(v, &n) || n > limit || n < -limit) return 0;
    return n;
}

bool startsNoCase(std::string_view v, std::string_view prefix) {
    return v.size() >= prefix.size() &&
           pubEqualNoCase(v.data(), static_cast<int32_t>(prefix.size()), prefix.data(), static_cast<int32_t>(prefix.size()));
}

bool isNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           pubEqualNoCase(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()));
}

// Name/value texts are freed by their exact length.
StatusCode copyNameValues(HostAllocator* a, std::string_view v, char** text, int32_t* length) {
    if (*text) pubFree(a, *text, *length, 0);
    *text = nullptr;
    *length = 0;
    if (v.empty()) return 0;
    *text = static_cast<char*>(pubAlloc(a, static_cast<int64_t>(v.size()), kSiteTextFlags));
    if (!*text) return VX_E_NOMEM;
    std::memcpy(*text, v.data(), v.size());
    *length = static_cast<int32_t>(v.size());
    return 0;
}

StatusCode packageColumns(SitePackage* pkg, const SiteListRow& row) {
    HostAllocator* a = pkg->instance->allocator;
    PackageHandle& c = pkg->common;
    int32_t informat = 0;
    StatusCode st = 0;
    for (const auto& [name, value] : row.fields) {
        if (st) break;
        if (isNoCase(name, siteColumnWord(SiteColumn::nameValuePairs))) {
            st = copyNameValues(a, value, &c.nameValueText, &c.nameValueLength);
            continue;
        }
        const DavWord word = webLookupProperty(name);
        if (word == kWordVersion) c.formatVersion = static_cast<int32_t>(integerOf(value));
        else webPackageTextOrDate(a, word, value, c, &informat, &st);
    }
    if (informat) vxFormatRelease(informat);
    return st;
}

// An HTML set is a folder item of its own type; every other type is read as WebDAV's.
int32_t kindOfType(std::string_view v) {
    return webLookupProperty(v) == kWordHtmlSet ? ENTRY_HTML : webEntryKindOfType(v);
}

int32_t pieceOf(std::string_view word) {
    switch (webLookupProperty(word)) {
        case kWordBody: return kBody;
        case kWordContents: return kContents;
        case kWordFrame: return kFrame;
        case kWordPages: return kPages;
        case kWordFrameset: return kFrameset;
        default: return kNoPiece;
    }
}

// The CSV separator: the character between the quotes after "csvSeparator=" (the writer
// quotes it), or the character right after '=' when it is not quoted.
void csvSubType(DavEntry* e, std::string_view v) {
    constexpr std::string_view kKey = "csvSeparator=";
    size_t at = v.find(kKey, 12);
    if (at != std::string_view::npos && at + kKey.size() < v.size()) {
        std::string_view rest = v.substr(at + kKey.size());
        char sep = rest[0];
        if ((rest[0] == '"' || rest[0] == '\'') && rest.size() >= 3 && rest[2] == rest[0]) sep = rest[1];
        e->csvSeparator = static_cast<uint8_t>(sep);
    }
    if (v.find("csvNoVariableNames", 12) != std::string_view::npos) e->csvFlags |= kRetrieveCsvNoVariables;
    if (v.find("csvNoLabels", 12) != std::string_view::npos) e->csvFlags |= kRetrieveCsvNoLabels;
    if (v.find("csvUTF8", 12) != std::string_view::npos) e->csvFlags |= kRetrieveCsvUtf8;
}

void subType(DavEntry* e, std::string_view v) {
    if (v.size() > 14 && startsNoCase(v, "referenceType=")) {
        if (uint32_t kind = referenceKindOfWord(v.substr(14))) e->common.area.reference.referenceKind = kind;
    } else if (v.size() <= 9) {
        return;
    } else if (v.size() >= 12 && startsNoCase(v, "viewerType=")) {
        e->common.kind = ENTRY_VIEWER;
        e->viewerKind = isNoCase(v.substr(11), "HTML") ? VIEWER_HTML : 2;
    } else if (v.size() > 12 && startsNoCase(v, "dataType=csv")) {
        csvSubType(e, v);
    } else if (startsNoCase(v, "htmlType=")) {
        std::string_view rest = v.substr(9);
        size_t open = rest.find('(');
        if (open == std::string_view::npos) {
            e->pieceKind = pieceOf(rest);
            return;
        }
        e->pieceKind = pieceOf(rest.substr(0, open));
        size_t close = rest.find(')', open + 1);
        if (close != std::string_view::npos && close > open + 1)
            e->looseSet = static_cast<int32_t>(integerOf(rest.substr(open + 1, close - open - 1)));
    }
}

StatusCode entryColumns(DavEntry* e, const SiteListRow& row, HostAllocator* a, bool* htmlSet) {
    PackageEntry& c = e->common;
    for (const auto& [name, value] : row.fields) {
        StatusCode st = 0;
        if (isNoCase(name, siteColumnWord(SiteColumn::subType))) {
            subType(e, value);
        } else if (isNoCase(name, siteColumnWord(SiteColumn::nameValuePairs))) {
            st = copyNameValues(a, value, &c.nameValueText, &c.nameValueLength);
        } else {
            switch (webLookupProperty(name)) {
                case kWordDescription: st = webReplaceText(a, value, &c.description, &c.descriptionLength); break;
                case kWordMimeType: st = webReplaceText(a, value, &c.mimeType, &c.mimeTypeLength); break;
                case kWordEncoding: st = webReplaceText(a, value, &e->encoding, &e->encodingLength); break;
                case kWordEncodingOffset: e->encodingOffset = static_cast<int32_t>(std::max<int64_t>(0, integerOf(value))); break;
                case kWordMaximumLength: e->maximumLength = static_cast<int32_t>(integerOf(value)); break;
                case kWordPosition: e->position = static_cast<int32_t>(integerOf(value)); break;
                case kWordVersion: c.version = static_cast<int32_t>(integerOf(value)); break;
                case kWordObservations: e->observations = integerOf(value, INT64_MAX / 2); break;
                case kWordType:
                    // A viewer subType read before the type keeps the viewer kind.
                    if (c.kind != ENTRY_VIEWER || webLookupProperty(value) == kWordViewer) c.kind = kindOfType(value);
                    *htmlSet = c.kind == ENTRY_HTML;
                    break;
                default: break;
            }
        }
        if (st) return st;
    }
    if (c.kind == ENTRY_VIEWER) c.area.viewer.viewerKind = e->viewerKind ? e->viewerKind : 2;
    return 0;
}

DavEntry* newEntry(HostAllocator* a, SitePackage* pkg, std::string_view name, std::string_view url) {
    auto* e = static_cast<DavEntry*>(pubAlloc(a, sizeof(DavEntry), kSiteRecordFlags));
    if (!e) return nullptr;
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->common.package = &pkg->common;
    e->common.name = webCopyText(a, name.data(), static_cast<int64_t>(name.size()));
    e->common.nameLength = static_cast<int32_t>(name.size());
    e->url = webCopyText(a, url.data(), static_cast<int64_t>(url.size()));
    e->urlLength = static_cast<int32_t>(url.size());
    if (!e->url || !e->common.name) {
        webFreeEntry(e, a);
        return nullptr;
    }
    return e;
}

int32_t positionOf(const SiteListRow& row) {
    for (const auto& [name, value] : row.fields)
        if (name == "position") return static_cast<int32_t>(integerOf(value));
    return 0;
}

void sortByPosition(std::vector<SiteListRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const SiteListRow& x, const SiteListRow& y) { return positionOf(x) < positionOf(y); });
}

// The pieces of a set kept in a folder of its own, in position order.
StatusCode readHtmlSetFolder(SitePackage* pkg, DavEntry* set) {
    SiteGetInstance* si = pkg->instance;
    HostAllocator* a = si->allocator;
    std::vector<SiteListRow> rows;
    std::string_view setName(set->common.name, static_cast<size_t>(set->common.nameLength));
    if (StatusCode st = sitegetListFolder(pkg, setName, rows)) return st;
    sortByPosition(rows);
    std::memset(&set->common.area, 0, sizeof set->common.area);
    for (const SiteListRow& row : rows) {
        if (!row.hasPath) continue;
        if (StatusCode st = sitegetKeepStamp(pkg, row)) return st;
        std::string name(pubLastSegment(row.path));
        if (!webSafeName(name)) return webRefuseName(name);
        std::string url = sitegetJoinUrl(std::string_view(set->url, static_cast<size_t>(set->urlLength)), name);
        DavEntry piece{};
        StatusCode copied = 0;
        for (const auto& [field, value] : row.fields) {
            if (isNoCase(field, siteColumnWord(SiteColumn::subType))
                && value.size() > 9 && startsNoCase(value, "htmlType="))
                piece.pieceKind = pieceOf(std::string_view(value).substr(9));
            else if (webLookupProperty(field) == kWordEncoding)
                copied = copied ? copied : webReplaceText(a, value, &piece.encoding, &piece.encodingLength);
            else if (webLookupProperty(field) == kWordEncodingOffset)
                piece.encodingOffset = static_cast<int32_t>(std::max<int64_t>(0, integerOf(value)));
            else if (webLookupProperty(field) == kWordMimeType)
                copied = copied ? copied : webReplaceText(a, value, &piece.common.mimeType, &piece.common.mimeTypeLength);
        }
        piece.url = webCopyText(a, url.data(), static_cast<int64_t>(url.size()));
        piece.urlLength = static_cast<int32_t>(url.size());
        StatusCode st = copied          ? copied
                        : !piece.url      ? VX_E_NOMEM
                        : piece.pieceKind ? webAddLoosePiece(&si->dav, set, &piece)
                                          : 0;
        webFreeText(a, piece.url, piece.urlLength);
        webFreeText(a, piece.encoding, piece.encodingLength);
        webFreeText(a, piece.common.mimeType, piece.common.mimeTypeLength);
        if (st) return st;
    }
    return 0;
}

void freeEntries(SiteGetInstance* si, std::vector<DavEntry*>& entries) {
    for (DavEntry* e : entries) webFreeEntry(e, si->allocator);
    entries.clear();
}

// One listed item as an entry: null when it joined a loose set or has no type.
StatusCode rowEntry(SitePackage* pkg, const SiteListRow& row, std::vector<DavEntry*>& entries) {
    SiteGetInstance* si = pkg->instance;
    HostAllocator* a = si->allocator;
    if (!row.hasPath) return 0;   // not an item of ours
    std::string name(pubLastSegment(row.path));
    if (!webSafeName(name)) return webRefuseName(name);
    std::string url = sitegetJoinUrl(pkg->url.view(), name);
    DavEntry* e = newEntry(a, pkg, name, url);
    if (!e) return VX_E_NOMEM;
    bool htmlSet = false;
    StatusCode st = entryColumns(e, row, a, &htmlSet);
    if (!st && htmlSet) st = readHtmlSetFolder(pkg, e);
    if (!st && e->looseSet != 0) {
        DavEntry* owner = nullptr;
        for (DavEntry* x : entries)
            if (x->looseSet == e->looseSet && x->common.kind == ENTRY_HTML) owner = x;
        if (!owner) {
            e->common.kind = ENTRY_HTML;
            owner = e;
        }
        st = webAddLoosePiece(&si->dav, owner, e);
        if (!st && owner != e) {
            webFreeEntry(e, a);
            return 0;
        }
    }
    if (st) {
        webFreeEntry(e, a);
        return st;
    }
    if (e->common.kind == 0) {
        vxStatusIssue(0, PUB_W_SITE_ENTRY_NO_TYPE);
        webFreeEntry(e, a);
        return 0;
    }
    // The viewer a publish rendered for the package (outside the numbering) shows the package
    // in a browser; it is no entry of it, as the WebDAV reader leaves it out too.
    if (e->common.kind == ENTRY_VIEWER && e->position == -1) {
        if (StatusCode st = vxMsgArgsSet({insText(name.data(), static_cast<int64_t>(name.size()))})) return st;
        vxStatusIssue(0, PUB_W_VIEWER_LEFT_OUT);
        webFreeEntry(e, a);
        return 0;
    }
    entries.push_back(e);
    return 0;
}

}  // namespace

namespace {

StatusCode incomplete(SitePackage* pkg, std::string_view why) {
    std::string shown = pubUrlWithoutUserInfo(pkg->url.view());
    if (StatusCode st = vxMsgArgsSet({insText(shown.data(), static_cast<int64_t>(shown.size())),
                                      insText(why.data(), static_cast<int64_t>(why.size()))}))
        return st;
    return PUB_E_SITE_INCOMPLETE;
}

const std::string* fieldOf(const SiteListRow& row, std::string_view name) {
    for (const auto& [field, value] : row.fields)
        if (isNoCase(field, name)) return &value;
    return nullptr;
}

// The folder against its completion mark: the mark is there and says complete, and the
// folder holds as many items as it counts. A folder without a mark is a package written
// before marks were, and reads as it always did.
StatusCode checkComplete(SitePackage* pkg, const SiteListRow& item, const std::vector<SiteListRow>& rows) {
    const std::string* mark = fieldOf(item, siteColumnWord(SiteColumn::subType));
    int64_t expected = 0;
    switch (siteMarkRead(mark != nullptr, mark ? *mark : std::string_view(), &expected)) {
        case SiteMark::none: return 0;
        case SiteMark::incomplete: return incomplete(pkg, "its completion mark says \"" + *mark + "\"");
        case SiteMark::complete: break;
    }
    int64_t held = 0;
    for (const SiteListRow& row : rows) {
        const std::string* type = fieldOf(row, siteColumnWord(SiteColumn::type));
        const std::string* version = fieldOf(row, siteColumnWord(SiteColumn::version));
        if (siteMarkCounts(type != nullptr, type ? *type : std::string_view(), version ? *version : std::string_view()))
            ++held;
    }
    if (held == expected) return 0;
    return incomplete(pkg, "it holds " + std::to_string(held) + " entries where its completion mark says " +
                               std::to_string(expected));
}

}  // namespace

namespace {

// What publishes left beside a package folder that is not there: nothing, a writer between
// its moves, or an interrupted replace whose package is at *aside (a URL). A listing that
// failed may hide a package moved aside: its failure is the answer, not "no such package".
StatusCode besideMissingPackage(SitePackage* pkg, std::string* aside, swapio::Verdict* verdict) {
    *verdict = swapio::Verdict::none;
    std::vector<SiteListRow> rows;
    if (StatusCode st = sitegetListBeside(pkg, rows)) return st;
    std::string leaf(pubLastSegment(sitegetUrlPath(pkg->url.view())));
    std::vector<swapio::Record> records;
    for (const SiteListRow& row : rows) {
        if (!row.hasPath) continue;
        std::string token;
        swaprec::Role role = swaprec::readOwnName(swaprec::kSiteWords, pubLastSegment(row.path), leaf, &token);
        if (role == swaprec::Role::none) continue;
        const std::string* mark = fieldOf(row, siteColumnWord(SiteColumn::subType));
        swapio::Record r;
        r.role = role;
        r.token = token;
        r.place = row.path;
        r.seen.exists = true;
        r.seen.identity = row.id;
        r.seen.lease = mark ? siteMarkLease(*mark) : swaprec::Lease{};
        records.push_back(std::move(r));
    }
    std::string place;
    *verdict = swapio::readerVerdict(records, &place);
    if (!place.empty()) {
        PubUrl url = PubUrl::parse(pkg->url.view());
        *aside = sitegetJoinUrl(url.originOrText(), place);
    }
    return 0;
}

// The package item; a package folder that is not there while a publish replaces it is looked
// at again a moment later; when it stays away the reader is told why.
StatusCode queryPackageItem(SitePackage* pkg, SiteListRow& item) {
    constexpr int kLooks = 4;
    constexpr int64_t kLookPauseMs = 250;
    for (int look = 1;; ++look) {
        StatusCode st = sitegetQueryPackageItem(pkg, item);
        if (st != PUB_E_SITE_NO_ROW || !pkg->topLevel) return st;
        std::string aside;
        swapio::Verdict verdict = swapio::Verdict::none;
        if (StatusCode listed = besideMissingPackage(pkg, &aside, &verdict)) return listed;
        if (verdict == swapio::Verdict::none) return sitegetQueryPackageItem(pkg, item);
        if (verdict == swapio::Verdict::busy && look < kLooks) {
            vxSleep(kLookPauseMs, 0, 0);
            continue;
        }
        return webSayReaderVerdict(pkg->url.view(), aside, verdict);
    }
}

}  // namespace

StatusCode sitegetReadPackage(SitePackage* pkg) {
    SiteListRow item;
    if (StatusCode st = queryPackageItem(pkg, item)) return st;
    // A nested package is the item its parent's listing saw.
    if (const SiteStamp* seen = sitegetStampOf(pkg->parent, pkg->url.view()))
        if (!seen->id.empty() && seen->id != item.id) return incomplete(pkg, "it was replaced after the package holding it was opened");
    if (StatusCode st = siteCopyText(pkg->instance->allocator, pkg->itemId, item.id)) return st;
    if (StatusCode st = packageColumns(pkg, item)) return st;
    if (pkg->common.formatVersion >= kArchiveDocumentVersion) {
        if (StatusCode st = sitegetKeepStamp(pkg, item)) return st;
        return sitegetOpenArchivePackage(pkg);
    }
    std::vector<SiteListRow> rows;
    if (StatusCode st = sitegetListFolder(pkg, {}, rows)) return st;
    if (StatusCode st = checkComplete(pkg, item, rows)) return st;
    // The listing is the folder's only when the folder item did not change meanwhile.
    SiteListRow again;
    if (StatusCode st = sitegetQueryPackageItem(pkg, again)) return st;
    if (again.id != item.id || again.version != item.version) return incomplete(pkg, "it changed while it was read");
    sortByPosition(rows);
    for (const SiteListRow& row : rows)
        if (StatusCode st = sitegetKeepStamp(pkg, row)) return st;
    std::vector<DavEntry*> entries;
    for (const SiteListRow& row : rows)
        if (StatusCode st = rowEntry(pkg, row, entries)) {
            freeEntries(pkg->instance, entries);
            return st;
        }
    PackageEntry** tail = &pkg->common.entries;
    for (DavEntry* e : entries) {
        *tail = &e->common;
        tail = &e->common.next;
    }
    pkg->common.entryCount = static_cast<int32_t>(entries.size());
    pkg->common.entryList = pkg->common.entries;
    return 0;
}

namespace {

// Parses the URL and reads the package; an archive package hands out zipget's record.
StatusCode readInto(SitePackage* pkg, PackageHandle** out) {
    SiteGetInstance* si = pkg->instance;
    pkg->uri = si->uri->parse(si->uri, qelSessionEncoding(), pkg->url.text, pkg->url.length, si->journal);
    if (!pkg->uri) return pubJournalFailureStatus(si->journal);
    if (StatusCode st = sitegetReadPackage(pkg)) return st;
    *out = pkg->archivePackage ? pkg->archivePackage : &pkg->common;
    return 0;
}

}  // namespace

StatusCode sitegetOpenPackage(void* instance, void* location, void* options, PackageHandle** out) {
    auto* si = static_cast<SiteGetInstance*>(instance);
    auto* loc = static_cast<SiteLocation*>(location);
    auto* opts = static_cast<SiteGetOptions*>(options);
    if (!si || !out) {
        sitegetFreeOptions(opts);
        return VX_E_BAD_ARGUMENT;
    }
    *out = nullptr;
    StatusCode st = !loc || !loc->url.text ? PUB_E_SITE_NO_LOCATION
                    : !opts || !opts->listName.text ? PUB_E_SITE_NO_LIST
                    : !opts->collectionFolder.text  ? PUB_E_SITE_NO_FOLDER
                                                    : 0;
    SitePackage* pkg = nullptr;
    if (!st) {
        pkg = static_cast<SitePackage*>(pubAlloc(si->allocator, sizeof(SitePackage), kSiteRecordFlags));
        if (!pkg) st = VX_E_NOMEM;
    }
    if (st) {
        sitegetFreeLocation(si, loc);
        sitegetFreeOptions(opts);
        return st;
    }
    std::memset(static_cast<void*>(pkg), 0, sizeof *pkg);
    pkg->instance = si;
    pkg->siteUrl = loc->url;
    loc->url = {};
    sitegetFreeLocation(si, loc);
    pkg->options = opts;
    pkg->topLevel = 1;
    // The list's folder is its root folder when the site tells it (a list's title and URL
    // segment may differ), else the list name.
    std::string url = sitegetJoinUrl(pkg->siteUrl.view(), std::string(opts->listName.view()) + "/" +
                                                              std::string(opts->collectionFolder.view()));
    if (std::string root; sitegetListRoot(pkg, root) == 0)
        url = sitegetJoinUrl(PubUrl::parse(pkg->siteUrl.view()).originOrText(),
                             root + "/" + std::string(opts->collectionFolder.view()));
    st = siteCopyText(si->allocator, pkg->url, url);
    if (!st) st = readInto(pkg, out);
    // An archive package hands out zipget's record; siteget's stays behind its forwarding
    // link (it owns the temporary file) until the package is closed.
    if (st) sitegetFreePackage(si, pkg);
    return st;
}

namespace {

// A nested package of siteget's own: a folder, or an archive document in one.
StatusCode openOwnNested(SiteGetInstance* si, PackageEntry* entry, PackageHandle** out) {
    // An archive document stored in a package's folder is a nested package of version 20 on.
    if (!entryVersionRead(EntryForm::NestedPackage, entry->version) && entry->version < kArchiveDocumentVersion)
        return PUB_E_ENTRY_VERSION;
    if (entry->kind != ENTRY_PACKAGE) return PUB_E_ENTRY_PROPERTIES;
    DavEntry* e = webEntry(entry);
    if (!e->url) return VX_E_NOT_FOUND;
    SitePackage* parent = sitegetPackageOf(entry);
    auto* pkg = static_cast<SitePackage*>(pubAlloc(si->allocator, sizeof(SitePackage), kSiteRecordFlags));
    if (!pkg) return VX_E_NOMEM;
    std::memset(static_cast<void*>(pkg), 0, sizeof *pkg);
    pkg->instance = si;
    pkg->parent = parent;
    pkg->siteUrl = parent->siteUrl;
    pkg->options = parent->options;
    pkg->topLevel = 0;
    StatusCode st = siteCopyText(si->allocator, pkg->url, std::string_view(e->url, static_cast<size_t>(e->urlLength)));
    PackageHandle* handed = nullptr;
    if (!st) st = readInto(pkg, &handed);
    if (st) {
        sitegetFreePackage(si, pkg);
        return st;
    }
    // A nested archive package: the entry holds siteget's record, which releases zipget's.
    // Every open reads the folder anew into a record of its own; an earlier one stays alive
    // (the caller may still hold it) and goes with this one.
    pkg->superseded = entry->area.nested.package ? sitePackage(entry->area.nested.package) : nullptr;
    entry->area.nested.package = &pkg->common;
    *out = handed;
    return 0;
}

}  // namespace

StatusCode sitegetOpenNestedPackage(void* instance, PackageEntry* entry, PackageHandle** out) {
    auto* si = static_cast<SiteGetInstance*>(instance);
    if (!si || !entry || !out) return VX_E_BAD_ARGUMENT;
    auto forward = [&](RetrieveOps& z) {
        StatusCode st = z.openNestedPackage(z.instance, entry, out);
        if (!st && *out) (*out)->forward = entry->package->forward;
        return st;
    };
    return webReadEntry(entry, sitegetForwarded(entry), sitegetZipOps(si), kWebAnyVersion, forward,
                        [&] { return openOwnNested(si, entry, out); });
}
