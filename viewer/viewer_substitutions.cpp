// Viewer substitutions: parsing "$( ... )", selections of packages and entries, and values.
#include "viewer/viewer_substitutions.h"
#include <vector>
#include <cstring>
#include "viewer/entry_select.h"
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/name_value.h"
#include "common/percent_encode.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"
#include "viewer/viewer_scanner.h"
#include "viewer/viewer_util.h"

using namespace pubrec;

namespace {

struct MimeExtension {
    const char* type;
    const char* extension;
};
constexpr MimeExtension kMimeExtensions[] = {
    {"text/html", "html"}, {"text/plain", "txt"}, {"image/tiff", "tif"}, {"image/jpeg", "jpg"},
    {"image/gif", "gif"}, {"model/vrml", "wrl"}, {"video/mpeg", "mpg"}, {"application/zip", "zip"},
    {"application/pdf", "pdf"}, {"text/richtext", "rtf"}, {"video/quicktime", "qt"},
    {"application/msword", "doc"}, {"application/postscript", "ps"}, {"application/octet-stream", "bin"},
};

bool isValueEnd(char c, const char* stops) { return viewerIsSpace(c) || std::strchr(stops, c) != nullptr; }

bool keywordIs(const char* key, int32_t length, const char* word) {
    return pubEqualNoCase(key, length, word, static_cast<int32_t>(std::strlen(word))) != 0;
}

// Groups under construction: each an array of record pointers (from the allocator) and its count.
struct SelectionGroup {
    void** items;
    int32_t count;
};
struct GroupBuilder {
    std::vector<SelectionGroup> groups;
};

StatusCode addGroup(HostAllocator*, GroupBuilder& b, void** items, int32_t count) {
    if (count != 0) b.groups.push_back({items, count});
    return 0;
}

void builderFree(HostAllocator* a, GroupBuilder& b) {
    for (const SelectionGroup& g : b.groups) a->free(a, g.items, int64_t{g.count} * 8, 0);
    b.groups.clear();
}

StatusCode builderFinish(HostAllocator* a, GroupBuilder& b, ViewerSelection* out) {
    *out = ViewerSelection{};
    if (b.groups.empty()) return 0;
    int64_t total = 0;
    for (const SelectionGroup& g : b.groups) total += g.count;
    if (total > INT32_MAX / 8) {
        builderFree(a, b);
        return VX_E_NOMEM;
    }
    auto* items = static_cast<void**>(a->alloc(a, total * 8, 0));
    if (!items) {
        builderFree(a, b);
        return VX_E_NOMEM;
    }
    int64_t at = 0;
    for (const SelectionGroup& g : b.groups) {
        std::memcpy(items + at, g.items, static_cast<size_t>(g.count) * 8);
        at += g.count;
    }
    builderFree(a, b);
    *out = ViewerSelection{items, static_cast<int32_t>(total), static_cast<int32_t>(total), 0, {}};
    return 0;
}

// A filter path split at its top-level dots (dots inside quotes or parentheses belong to the filter).
struct PathSegment {
    const char* text;
    int32_t length;
};
int32_t splitPath(const char* path, int32_t length, PathSegment* out, int32_t capacity) {
    int32_t n = 0, start = 0, depth = 0;
    char quote = 0;
    for (int32_t i = 0; i <= length; ++i) {
        char c = i < length ? path[i] : '.';
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (c == '.' && depth <= 0) {
            if (n == capacity) return -1;
            int32_t b = start, e = i;
            while (b < e && viewerIsSpace(path[b])) ++b;
            while (e > b && viewerIsSpace(path[e - 1])) --e;
            out[n++] = {path + b, e - b};
            start = i + 1;
        }
    }
    return n;
}
bool isStar(const PathSegment& s) { return s.length == 1 && s.text[0] == '*'; }

StatusCode compile(const char* text, int32_t length, EntryFilter** out) {
    return viewerFilterCompile(qelControl()->requestAllocator, text, length, out);
}

// The nested packages of every package in `from` chosen by one path segment (a filter, or "*"
// for all at every depth); deep when the segment that follows is "*".
StatusCode nestedLevel(ViewerRendering* r, const PointerList& from, const PathSegment& seg, bool deep,
                       GroupBuilder& groups, PointerList& next) {
    HostAllocator* a = r->allocator;
    EntryFilter* filter = nullptr;
    bool all = isStar(seg);
    StatusCode s = all ? 0 : compile(seg.text, seg.length, &filter);
    for (int32_t i = 0; !s && i < from.count; ++i) {
        int32_t count = 0;
        PublishPackage** found = nullptr;
        s = viewerSelectPackagesWithFilter(static_cast<PublishPackage*>(from.items[i]), all ? nullptr : filter,
                                           (all || deep) ? kSelectDeep : 0, kSelectParseFlags, a, &count, &found);
        for (int32_t k = 0; !s && k < count; ++k) s = pointerListAppend(next, a, found[k]);
        if (!s) s = addGroup(a, groups, reinterpret_cast<void**>(found), count);
        else if (found) a->free(a, found, int64_t{count} * 8, 0);
    }
    viewerFilterFree(filter);
    return s;
}

}  // namespace

// --- selections ------------------------------------------------------------------------------

void* viewerSelectionCurrent(const ViewerSelection* s) {
    return s && s->index < s->count ? s->items[s->index] : nullptr;
}

void viewerSelectionAdvance(ViewerSelection* s) {
    if (viewerSelectionCurrent(s)) ++s->index;   // past the end: stays
}

int32_t viewerSelectionTotal(const ViewerSelection* s) {
    return s->count;
}

StatusCode viewerSelectionSingle(HostAllocator* a, void* record, ViewerSelection* out) {
    *out = ViewerSelection{};
    GroupBuilder b;
    auto* items = static_cast<void**>(a->alloc(a, 8, 0));
    if (!items) return VX_E_NOMEM;
    items[0] = record;
    StatusCode s = addGroup(a, b, items, 1);
    if (s) {
        builderFree(a, b);
        return s;
    }
    return builderFinish(a, b, out);
}

void viewerSelectionFree(ViewerSelection* s, HostAllocator* a) {
    if (!s) return;
    if (s->items) a->free(a, s->items, int64_t{s->capacity} * 8, 0);
    *s = ViewerSelection{};
}

void viewerSelectionMove(ViewerSelection* dst, ViewerSelection* src) {
    *dst = *src;
    *src = ViewerSelection{};
}

bool viewerReadInteger(const char* text, int32_t length, int64_t* out) {
    if (length <= 0) return false;
    int32_t used = 0, value = 0;
    if (vxIntegerRead(text, length, 0, &used, &value) != 0 || used != length) return false;
    *out = value;
    return true;
}

StatusCode viewerNestedByNumber(PublishPackage* package, int32_t n, PublishPackage** out) {
    *out = nullptr;
    if (n < 1) {
        *out = package;
        return 0;
    }
    int32_t k = 0;
    for (PublishEntry* e = firstEntry(package); e; e = nextEntry(e))
        if (entryKind(e) == kEntryKindPackage && nestedPackage(e) && ++k == n) {
            *out = nestedPackage(e);
            return 0;
        }
    return PUB_E_VIEWER_227;
}

StatusCode viewerNestedByPath(PublishPackage* package, const char* path, int32_t length, PublishPackage** out,
                              int32_t* lastNumber) {
    *out = package;
    int32_t start = 0;
    for (int32_t i = 0; i <= length; ++i) {
        if (i < length && path[i] != '.') continue;
        int64_t n = 0;
        if (!viewerReadInteger(path + start, i - start, &n)) return PUB_E_VIEWER_212;
        StatusCode s = viewerNestedByNumber(*out, static_cast<int32_t>(n), out);
        if (s) return s;
        if (lastNumber) *lastNumber = static_cast<int32_t>(n);
        start = i + 1;
    }
    return 0;
}

StatusCode viewerSelectNestedPath(ViewerRendering* r, PublishPackage* package, const char* path, int32_t length,
                                  ViewerSelection* out) {
    *out = ViewerSelection{};
    HostAllocator* a = r->allocator;
    PathSegment segs[32];
    int32_t n = splitPath(path, length, segs, 32);
    if (n <= 0) return PUB_E_VIEWER_212;
    PointerList level;
    StatusCode s = pointerListAppend(level, a, package);
    GroupBuilder result;
    for (int32_t i = 0; !s && i < n; ++i) {
        // a last "*" adds every nested package below each package of the previous level
        GroupBuilder groups;
        PointerList next;
        bool deep = i + 1 < n && isStar(segs[i + 1]);
        s = nestedLevel(r, level, segs[i], deep, groups, next);
        pointerListFree(level, a);
        level = next;
        bool lastFilter = i == n - 1 || (i == n - 2 && isStar(segs[n - 1]));
        if (!s && lastFilter) {
            result.groups.insert(result.groups.end(), groups.groups.begin(), groups.groups.end());
            groups.groups.clear();
        }
        builderFree(a, groups);
    }
    pointerListFree(level, a);
    if (s) {
        builderFree(a, result);
        return s;
    }
    return builderFinish(a, result, out);
}

StatusCode viewerSelectEntriesHere(ViewerRendering* r, PublishPackage* package, const char* filterText,
                                   int32_t filterLength, ViewerSelection* out) {
    *out = ViewerSelection{};
    EntryFilter* filter = nullptr;
    StatusCode s = compile(filterText, filterLength, &filter);
    if (s) return s;
    int32_t count = 0;
    PublishEntry** found = nullptr;
    s = viewerSelectEntriesWithFilter(package, filter, 0, kSelectParseFlags, r->allocator, &count, &found);
    viewerFilterFree(filter);
    if (s) return s;
    GroupBuilder b;
    if ((s = addGroup(r->allocator, b, reinterpret_cast<void**>(found), count)) != 0) return s;
    return builderFinish(r->allocator, b, out);
}

StatusCode viewerSelectEntries(ViewerRendering* r, PublishPackage* package, const char* filterText,
                               int32_t filterLength, const char* path, int32_t pathLength, ViewerSelection* out) {
    *out = ViewerSelection{};
    HostAllocator* a = r->allocator;
    EntryFilter* filter = nullptr;
    StatusCode s = compile(filterText, filterLength, &filter);
    if (s) return s;
    GroupBuilder b;
    auto entriesOf = [&](PublishPackage* p, uint32_t mode) -> StatusCode {
        int32_t count = 0;
        PublishEntry** found = nullptr;
        StatusCode st = viewerSelectEntriesWithFilter(p, filter, mode, kSelectParseFlags, a, &count, &found);
        return st ? st : addGroup(a, b, reinterpret_cast<void**>(found), count);
    };
    int32_t trimmed = pathLength;
    while (trimmed > 0 && viewerIsSpace(path[trimmed - 1])) --trimmed;
    if (trimmed == 1 && path[0] == '*') {
        s = entriesOf(package, kSelectDeep);
    } else {
        s = entriesOf(package, 0);
        ViewerSelection packages{};
        if (!s) s = viewerSelectNestedPath(r, package, path, pathLength, &packages);
        for (int32_t k = 0; !s && k < packages.count; ++k)
            s = entriesOf(static_cast<PublishPackage*>(packages.items[k]), 0);
        viewerSelectionFree(&packages, a);
    }
    viewerFilterFree(filter);
    if (s) {
        builderFree(a, b);
        return s;
    }
    return builderFinish(a, b, out);
}

// --- reading a substitution ------------------------------------------------------------------

StatusCode viewerReadValue(char* text, int32_t length, int32_t* pos, const char* stops, ViewerValue* out) {
    int32_t i = *pos;
    *out = ViewerValue{text + i, 0, false};
    if (i < length && (text[i] == '\'' || text[i] == '"')) {
        const void* close = std::memchr(text + i + 1, text[i], static_cast<size_t>(length - i - 1));
        if (!close) return PUB_E_VIEWER_215;
        int32_t end = static_cast<int32_t>(static_cast<const char*>(close) - text);
        // the value runs to the first repeat of its quote; its quotes are dropped
        out->text = text + i + 1;
        out->length = end - i - 1;
        out->quoted = true;
        *pos = end + 1;
        return 0;
    }
    int32_t end = i;
    while (end < length && !isValueEnd(text[end], stops)) ++end;
    out->length = end - i;
    *pos = end;
    return 0;
}

namespace {

struct Parsed {
    int32_t attribute = 0;
    bool entryGiven = false;
    int64_t entryNumber = 0;
    ViewerValue entryFilter{};
    bool variableGiven = false;
    char variable[32];
    bool nestedGiven = false;
    bool nestedNumbered = false;
    int32_t nestedLast = 0;
    ViewerValue nestedPath{};
    PublishPackage* package = nullptr;
    bool nameGiven = false;
    ViewerValue name{};
};

StatusCode parsePairs(char* t, int32_t length, Parsed& q) {
    int32_t i = 0;
    for (;;) {
        while (i < length && viewerIsSpace(t[i])) ++i;
        if (i >= length) return 0;
        const void* eq = std::memchr(t + i, '=', static_cast<size_t>(length - i));
        if (!eq) return PUB_E_VIEWER_204;
        int32_t e = static_cast<int32_t>(static_cast<const char*>(eq) - t);
        int32_t kb = i, ke = e;
        while (ke > kb && viewerIsSpace(t[ke - 1])) --ke;
        const char* key = t + kb;
        int32_t keyLength = ke - kb;
        if (keyLength > 12) return PUB_E_VIEWER_204;
        i = e + 1;
        while (i < length && viewerIsSpace(t[i])) ++i;
        ViewerValue v{};
        StatusCode s = viewerReadValue(t, length, &i, ")", &v);
        if (s) return s;
        if (keywordIs(key, keyLength, "ATTRIBUTE")) {
            if (q.nameGiven) return PUB_E_VIEWER_243;
            if (keywordIs(v.text, v.length, "DESCRIPTION")) q.attribute = kAttrDescription;
            else if (keywordIs(v.text, v.length, "STREAM")) q.attribute = kAttrStream;
            else if (keywordIs(v.text, v.length, "REFERENCE")) q.attribute = kAttrReference;
            else if (keywordIs(v.text, v.length, "UUID")) q.attribute = kAttrUuid;
            else if (keywordIs(v.text, v.length, "ABSTRACT")) {
                if (q.entryGiven) return PUB_E_VIEWER_226;
                q.attribute = kAttrAbstract;
            } else {
                return PUB_E_VIEWER_202;
            }
        } else if (keywordIs(key, keyLength, "ENTRY")) {
            if (q.attribute == kAttrAbstract) return PUB_E_VIEWER_226;
            q.entryGiven = true;
            q.entryFilter = ViewerValue{};
            q.entryNumber = 0;
            if (v.quoted && v.length > 0 && v.text[0] == '(') {
                q.entryFilter = v;
            } else {
                if (!viewerReadInteger(v.text, v.length, &q.entryNumber)) return PUB_E_VIEWER_203;
                if (q.entryNumber < 1) return PUB_E_VIEWER_224;
            }
        } else if (keywordIs(key, keyLength, "VARIABLE")) {
            if (q.nameGiven) return PUB_E_VIEWER_244;
            if (v.length > 32) return PUB_E_VIEWER_206;
            pubCopyPadded(v.text, v.length, q.variable, 32);
            q.variableGiven = true;
        } else if (keywordIs(key, keyLength, "NESTED")) {
            q.nestedGiven = true;
            if (v.quoted && v.length > 0 && (v.text[0] == '(' || v.text[0] == '*')) {
                q.nestedPath = v;
            } else {
                q.nestedPath = ViewerValue{};
                q.nestedNumbered = true;
                PublishPackage* base = q.package;
                if (v.length > 0 && std::memchr(v.text, '.', static_cast<size_t>(v.length))) {
                    s = viewerNestedByPath(base, v.text, v.length, &q.package, &q.nestedLast);
                } else {
                    int64_t n = 0;
                    if (!viewerReadInteger(v.text, v.length, &n)) return PUB_E_VIEWER_212;
                    q.nestedLast = static_cast<int32_t>(n);
                    s = viewerNestedByNumber(base, static_cast<int32_t>(n), &q.package);
                }
                if (s) return s;
            }
        } else if (keywordIs(key, keyLength, "NAME")) {
            if (q.attribute) return PUB_E_VIEWER_243;
            if (q.variableGiven) return PUB_E_VIEWER_244;
            if (v.length == 0) return PUB_E_VIEWER_246;
            q.nameGiven = true;
            q.name = v;
        } else {
            return PUB_E_VIEWER_204;
        }
    }
}

StatusCode buildSubstitution(ViewerScan* scan, char* text, int32_t length, ViewerSubstitution* sub, bool* nothing) {
    ViewerRendering* r = scan->r;
    HostAllocator* a = r->allocator;
    Parsed q;
    q.package = r->package;
    StatusCode s = parsePairs(text, length, q);
    if (s) return s;

    // Consistency.
    if (q.attribute != kAttrAbstract && !q.variableGiven) {
        if (q.nameGiven) {
            if (q.nestedGiven && !q.entryGiven) return PUB_E_VIEWER_221;
        } else if (!q.entryGiven) {
            if (q.nestedGiven) return PUB_E_VIEWER_221;
            if (q.attribute == kAttrDescription) q.attribute = kAttrPackageDescription;
            else if (q.attribute == kAttrUuid) q.attribute = kAttrPackageUuid;
            else return PUB_E_VIEWER_221;
        }
    }

    // Selections.
    bool filtered = false;
    bool packageCode = q.attribute == kAttrAbstract || q.attribute == kAttrPackageDescription ||
                       q.attribute == kAttrPackageUuid;
    if (q.nestedPath.text && q.nestedPath.length > 0) {
        filtered = true;
        if (q.attribute == kAttrAbstract)
            s = viewerSelectNestedPath(r, q.package, q.nestedPath.text, q.nestedPath.length, &sub->packages);
        else
            s = viewerSelectEntries(r, q.package, q.entryFilter.text, q.entryFilter.length, q.nestedPath.text,
                                    q.nestedPath.length, &sub->entries);
    } else if (q.entryFilter.text && q.entryFilter.length > 0) {
        filtered = true;
        if (q.nestedNumbered && q.nestedLast >= 1) return PUB_E_VIEWER_217;
        s = viewerSelectEntriesHere(r, q.package, q.entryFilter.text, q.entryFilter.length, &sub->entries);
    } else if (packageCode || (q.nameGiven && !q.entryGiven)) {
        s = viewerSelectionSingle(a, q.package, &sub->packages);
    } else {
        int64_t n = q.entryGiven ? q.entryNumber : 1;
        PublishEntry* e = firstEntry(q.package);
        for (int64_t k = 1; e && k < n; ++k) e = nextEntry(e);
        if (!e) return PUB_E_VIEWER_213;
        s = viewerSelectionSingle(a, e, &sub->entries);
    }
    if (s) return s;
    if (filtered) {
        int32_t total = viewerSelectionTotal(&sub->entries) + viewerSelectionTotal(&sub->packages);
        if (total == 0) {
            *nothing = true;
            return 0;
        }
        viewerRaiseIterations(scan->block, total);
    } else {
        viewerRaiseIterations(scan->block, 1);
    }

    // Kind.
    if ((q.attribute && q.variableGiven) || (q.variableGiven && q.entryGiven && !q.entryFilter.text)) return PUB_E_VIEWER_204;
    if (q.variableGiven) {
        sub->kind = kSubstVariable;
        std::memcpy(sub->variable, q.variable, 32);
    } else if (q.attribute) {
        sub->kind = kSubstAttribute;
        sub->attribute = q.attribute;
    } else if (q.nameGiven) {
        sub->kind = q.entryGiven ? kSubstEntryProperty : kSubstPackageProperty;
        if ((s = pubAllocInto(a, &sub->property, q.name.length, 0)) != 0) return s;
        std::memcpy(sub->property, q.name.text, static_cast<size_t>(q.name.length));
        sub->propertyLength = q.name.length;
    } else {
        return PUB_E_VIEWER_225;
    }
    return 0;
}

void freeSubstitution(ViewerSubstitution* sub, HostAllocator* a) {
    viewerSelectionFree(&sub->entries, a);
    viewerSelectionFree(&sub->packages, a);
    if (sub->property) a->free(a, sub->property, sub->propertyLength, 0);
    sub->property = nullptr;
}

// The file name of a location: the physical name behind a fileref name, split off its folder.
StatusCode locationFileName(ViewerRendering* r, const char* location, int32_t length, int32_t form, char* name,
                            int32_t* nameLength) {
    char dir[kPathCapacity];
    int32_t dirLength = 0;
    char fileref[8];
    const char* path = location;
    int32_t pathLength = length;
    if (form == kLocationFileref) {
        pubCopyPadded(location, length, fileref, 8);
        FileInfoText info{};
        StatusCode s = vxExtFileInfoGet(nullptr, fileref, r->session, kFileInfoPath, 0, &info);
        if (statusMasked(s) == statusMasked(VX_S_NOT_AVAILABLE)) {
            pathLength = static_cast<int32_t>(pubTrimmedLength(fileref, 8));
            path = fileref;
        } else if (s) {
            return s;
        } else {
            path = info.text;
            pathLength = info.length;
        }
    }
    StatusCode s = vxExtPathSplit(path, pathLength, name, kPathCapacity, nameLength, dir, kPathCapacity, &dirLength);
    if (statusMasked(s) == statusMasked(VX_S_NOT_AVAILABLE) && form == kLocationFileref) {
        int32_t n = static_cast<int32_t>(pubTrimmedLength(location, length));
        s = vxExtPathSplit(location, n, name, kPathCapacity, nameLength, dir, kPathCapacity, &dirLength);
    }
    if (statusMasked(s) == statusMasked(VX_S_NOT_AVAILABLE)) {   // no folder part to split off
        *nameLength = length < kPathCapacity ? length : kPathCapacity;
        std::memcpy(name, location, static_cast<size_t>(*nameLength));
        return 0;
    }
    return s;
}

// Percent-escapes a name for use as one segment of a reference (RFC 3986 unreserved bytes stay).
int32_t escapeSegment(const char* in, int32_t length, char* out) {
    std::string escaped = pubPercentEncoded(std::string_view(in, static_cast<size_t>(length)), pubUnreserved);
    std::memcpy(out, escaped.data(), escaped.size());
    return static_cast<int32_t>(escaped.size());
}

}  // namespace

StatusCode viewerSubstitute(ViewerScan* scan) {
    ViewerRendering* r = scan->r;
    ViewerCollected text{};
    StatusCode s = viewerCollect(scan, ViewerCollectUntil::closingParenthesis, PUB_E_VIEWER_241, &text);
    if (s) return s;
    int32_t b = 0, e = text.length;
    while (b < e && viewerIsSpace(text.text[b])) ++b;
    while (e > b && viewerIsSpace(text.text[e - 1])) --e;

    ViewerSubstitution sub{};
    std::memset(sub.variable, ' ', 32);
    bool nothing = false;
    // the parse dequotes in place: keep the text as written for messages
    auto* work = static_cast<char*>(r->allocator->alloc(r->allocator, e - b + 1, 0));
    if (!work) s = VX_E_NOMEM;
    if (!s) {
        std::memcpy(work, text.text + b, static_cast<size_t>(e - b));
        s = buildSubstitution(scan, work, e - b, &sub, &nothing);
    }
    if (!s && !nothing) s = scan->substitute(scan, &sub);
    freeSubstitution(&sub, r->allocator);
    if (work) r->allocator->free(r->allocator, work, e - b + 1, 0);
    if (s) s = viewerIssueChained(PUB_E_VIEWER_234_ISSUED_CHAINED, s, {insText(text.text + b, e - b)});
    viewerCollectedFree(r, &text);
    return s;
}

StatusCode viewerEmitNow(ViewerScan* scan, ViewerSubstitution* sub) {
    switch (sub->kind) {
    case kSubstVariable:
        return PUB_E_VIEWER_207;
    case kSubstEntryProperty:
        return viewerWriteProperty(scan, true, sub->property, sub->propertyLength, &sub->entries);
    case kSubstPackageProperty:
        return viewerWriteProperty(scan, false, sub->property, sub->propertyLength, &sub->packages);
    default:
        return viewerWriteAttribute(scan, sub->attribute, &sub->entries, &sub->packages, ViewerAbstractRule::asIs);
    }
}

StatusCode viewerWriteProperty(ViewerScan* scan, bool ofEntry, const char* name, int32_t length,
                               ViewerSelection* selection) {
    ViewerRendering* r = scan->r;
    void* record = viewerSelectionCurrent(selection);
    if (!record) return 0;
    const NameValuePair* pairs = nullptr;
    StatusCode s = 0;
    if (ofEntry) {
        auto* e = static_cast<PublishEntry*>(record);
        if (entryPairsTextLength(e) == 0) return 0;
        s = viewerEntryPairs(e, kSelectParseFlags, r->allocator, &pairs);
    } else {
        auto* p = static_cast<PublishPackage*>(record);
        if (packagePairsTextLength(p) == 0) return 0;
        s = viewerPackagePairs(p, kSelectParseFlags, r->allocator, &pairs);
    }
    if (s) return s;
    for (const NameValuePair* p = pairs; p; p = p->next)
        if (p->valueCount > 0 && p->nameLength == length && std::memcmp(p->name, name, static_cast<size_t>(length)) == 0)
            return viewerWriteText(scan, p->values[0].text, p->values[0].length);
    return 0;
}

StatusCode viewerWriteAttribute(ViewerScan* scan, int32_t code, ViewerSelection* entries,
                                ViewerSelection* packages, ViewerAbstractRule rule) {
    ViewerRendering* r = scan->r;
    if (code == kAttrAbstract || code == kAttrPackageDescription || code == kAttrPackageUuid) {
        auto* p = static_cast<PublishPackage*>(viewerSelectionCurrent(packages));
        if (!p) return 0;
        if (code == kAttrAbstract) {
            if (packageAbstractLength(p) == 0 && rule == ViewerAbstractRule::descriptionWhenEmpty)
                return viewerWriteText(scan, packageDescription(p), packageDescriptionLength(p));
            return viewerWriteText(scan, packageAbstract(p), packageAbstractLength(p));
        }
        if (code == kAttrPackageDescription) return viewerWriteText(scan, packageDescription(p), packageDescriptionLength(p));
        return packageUuid(p)[0] ? viewerWriteText(scan, packageUuid(p), 36) : 0;
    }
    auto* e = static_cast<PublishEntry*>(viewerSelectionCurrent(entries));
    if (!e) return 0;
    switch (code) {
    case kAttrDescription:
        return viewerWriteText(scan, entryDescription(e), entryDescriptionLength(e));
    case kAttrUuid:
        return entryUuid(e)[0] ? viewerWriteText(scan, entryUuid(e), 36) : 0;
    case kAttrStream:
        if (entryKind(e) == kEntryKindReference) return viewerWriteText(scan, e->reference.text, e->reference.text ? e->reference.textLength : 0);
        return viewerStreamEntry(scan, e);
    case kAttrReference: {
        if (!r->collectReferences) {
            char* text = nullptr;
            int32_t length = 0;
            StatusCode s = viewerReferenceText(r, e, &text, &length);
            if (s) return s;
            s = viewerWriteText(scan, text, length);
            if (text) r->allocator->free(r->allocator, text, length, 0);
            return s;
        }
        StatusCode s = 0;
        if ((!e->name || !e->name[0]) && (s = viewerGenerateEntryName(e, r)) != 0) return s;
        int32_t length = static_cast<int32_t>(std::strlen(e->name));
        bool known = false;
        for (int32_t i = 0; i < r->referenceCount && !known; ++i) {
            const char* other = r->references[i]->name;
            known = pubEqualNoCase(other, static_cast<int32_t>(std::strlen(other)), e->name, length) != 0;
        }
        if (!known) {
            PointerList refs{reinterpret_cast<void**>(r->references), r->referenceCount, r->referenceCapacity};
            s = pointerListAppend(refs, r->allocator, e);
            r->references = reinterpret_cast<PublishEntry**>(refs.items);
            r->referenceCount = refs.count;
            r->referenceCapacity = refs.capacity;
            if (s) return s;
        }
        return viewerWriteText(scan, e->name, length);
    }
    default:
        return 0;
    }
}

StatusCode viewerReferenceText(ViewerRendering* r, PublishEntry* e, char** textOut, int32_t* lengthOut) {
    *textOut = nullptr;
    *lengthOut = 0;
    const char* location = nullptr;
    int32_t length = 0, form = kLocationPath;
    const char* folder = nullptr;
    int32_t folderLength = 0;
    char name[kPathCapacity];
    int32_t nameLength = 0;
    StatusCode s = 0;
    if (entryKind(e) == kEntryKindTextFile || entryKind(e) == kEntryKindBinaryFile) {
        if (e->file.destinationName && e->file.destinationNameLength > 0) {
            // the publisher names the resource after DESTINATION_FILENAME: so does the link
            location = e->file.destinationName;
            length = e->file.destinationNameLength;
        } else {
            location = e->file.path;
            length = e->file.path ? e->file.pathLength : 0;
            form = e->file.sourceKind;
        }
    } else if (entryKind(e) == kEntryKindHtmlSet) {
        const HtmlPiece* piece = htmlAlternative(e);
        if (!piece) piece = htmlFirstBody(e);
        if (!piece) return PUB_E_VIEWER_242;
        location = piece->path;
        length = piece->pathLength;
        form = piece->sourceKind;
        if (e->html.setName && e->html.setNameLength > 0) {
            folder = e->html.setName;
            folderLength = e->html.setNameLength;
        }
    } else {
        return PUB_E_VIEWER_219;
    }
    if (form == kLocationAssigned) {   // the location text is the name itself
        nameLength = length < kPathCapacity ? length : kPathCapacity;
        std::memcpy(name, location, static_cast<size_t>(nameLength));
    } else if ((s = locationFileName(r, location, length, form == kLocationFileref ? kLocationFileref : kLocationPath, name,
                                     &nameLength)) != 0) {
        return s;
    }
    int32_t prefixLength = packagePrefixLength(entryOwner(e) ? entryOwner(e) : r->package);
    const char* prefix = packagePrefix(entryOwner(e) ? entryOwner(e) : r->package);
    int64_t size = int64_t{prefixLength} + 3 * int64_t{folderLength} + 1 + 3 * int64_t{nameLength};
    char* text = nullptr;
    if ((s = pubAllocInto(r->allocator, &text, size, 0)) != 0) return s;
    int32_t n = 0;
    if (prefixLength > 0) std::memcpy(text, prefix, static_cast<size_t>(prefixLength));
    n = prefixLength;
    if (folderLength > 0) {
        n += escapeSegment(folder, folderLength, text + n);
        text[n++] = '/';
    }
    n += escapeSegment(name, nameLength, text + n);
    // hand out exactly n bytes
    if (n == 0) {
        r->allocator->free(r->allocator, text, size, 0);
        return 0;
    }
    if (n != size) {
        void* exact = vxPoolRealloc(r->allocator, text, size, n, 0);
        if (!exact) {
            r->allocator->free(r->allocator, text, size, 0);
            return VX_E_NOMEM;
        }
        text = static_cast<char*>(exact);
    }
    *textOut = text;
    *lengthOut = n;
    return 0;
}

StatusCode viewerStreamEntry(ViewerScan* scan, PublishEntry* e) {
    ViewerRendering* r = scan->r;
    const char* location = nullptr;
    int32_t length = 0, form = 0;
    char fileref[8];
    std::memset(fileref, ' ', 8);
    if (entryKind(e) == kEntryKindTextFile || entryKind(e) == kEntryKindBinaryFile) {
        location = e->file.path;
        length = e->file.path ? e->file.pathLength : 0;
        form = e->file.sourceKind;
        if (form != kLocationPath && form != kLocationFileref) std::memcpy(fileref, e->file.fileref, 8);
    } else if (entryKind(e) == kEntryKindHtmlSet) {
        const HtmlPiece* piece = htmlFirstBody(e);
        if (!piece || (piece->sourceKind != kLocationPath && piece->sourceKind != kLocationFileref)) return PUB_E_VIEWER_208;
        location = piece->path;
        length = piece->pathLength;
        form = piece->sourceKind;
    } else {
        return PUB_E_VIEWER_208;
    }
    bool assigned = false;
    StatusCode s = 0;
    if (form == kLocationPath) {
        s = vxExtFilerefAssign(fileref, r->session, "DISK    ", location, length, nullptr);
        if (s) return s;
        assigned = true;
    } else if (form == kLocationFileref) {
        pubCopyPadded(location, length, fileref, 8);
    }
    const bool textFile = entryKind(e) == kEntryKindTextFile;
    FileOpenBlock block{};
    block.mode = kFileOpenRead;
    block.dataForm = textFile ? kFileFormText : kFileFormBinary;
    block.recordLength = textFile ? 0 : 8192;
    block.recordForm = textFile ? kFileRecordText : kFileRecordBinary;
    int32_t readLength = textFile ? 80 : 8192;
    HostFile* file = nullptr;
    char* buffer = nullptr;
    s = vxExtFileOpen(&file, fileref, r->session, &block);
    if (s) file = nullptr;
    if (!s) {
        int32_t info = 0;
        s = vxExtFileInfoGet(file, fileref, r->session, kFileInfoRecordLength, 0, &info);
        if (info > 0) readLength = info;
    }
    // a text viewer keeps the template's order: the line so far goes out before the content
    if (!s && r->kind != kViewerKindHtml) s = viewerFlushLine(r);
    if (!s) s = pubAllocInto(r->allocator, &buffer, readLength, 0);
    while (!s) {
        int32_t got = 0;
        StatusCode rs = file->read(file, buffer, readLength, &got);
        if (statusMasked(rs) == VX_S_END_OF_DATA) break;
        if (statusFailed(rs)) {
            s = rs;
            break;
        }
        if (rs) vxStatusIssue(0, rs);
        if ((s = r->callerWrite(buffer, got < 0 ? 0 : got, r->callerContext)) != 0) break;
        if (textFile && r->kind == kViewerKindHtml) s = r->callerWrite(&r->newline, 1, r->callerContext);
    }
    if (buffer) r->allocator->free(r->allocator, buffer, readLength, 0);
    if (file) vxExtFileClose(file);
    if (assigned) vxExtFilerefClear(fileref, r->session);
    return s;
}

StatusCode viewerGenerateEntryName(PublishEntry* e, ViewerRendering* r) {
    const char* extension = nullptr;
    char name[kPathCapacity + 16];
    int32_t length = 0;
    StatusCode s = 0;
    PublishPackage* published = r->package;
    if (entryKind(e) == kEntryKindTextFile || entryKind(e) == kEntryKindBinaryFile) {
        int32_t mimeLength = entryMimeTypeLength(e);
        if (mimeLength == 0) return PUB_E_VIEWER_219;
        extension = "txt";
        for (const auto& m : kMimeExtensions)
            if (pubEqualNoCase(entryMimeType(e), mimeLength, m.type, static_cast<int32_t>(std::strlen(m.type)))) {
                extension = m.extension;
                break;
            }
    } else if (entryKind(e) != kEntryKindHtmlSet) {
        return PUB_E_VIEWER_219;
    }
    if (packageNameCounter(published) > 0xffff || packageNumber(published) > 0xfff) return PUB_E_VIEWER_220;
    if (extension) {
        char number[8], counter[8];
        if ((s = vxHexFormat(static_cast<uint64_t>(packageNumber(published)), 4, 4, 0, number)) != 0 ||
            (s = vxHexFormat(static_cast<uint64_t>(packageNameCounter(published)), 4, 4, 0, counter)) != 0)
            return s;
        length = pubJoinTexts(name, -static_cast<int32_t>(sizeof name), -1,
                              {PubTextPiece("e", 1), PubTextPiece(number + 1, 3), PubTextPiece(counter, 4),
                               PubTextPiece(".", 1), PubTextPiece(extension)});
        if ((s = vxLowerCase(name, length)) != 0) return s;
    } else {
        const HtmlPiece* piece = htmlAlternative(e);
        if (!piece) piece = htmlFirstBody(e);
        if (!piece) return PUB_E_VIEWER_219;
        if ((s = locationFileName(r, piece->path, piece->pathLength,
                                  piece->sourceKind == kLocationFileref ? kLocationFileref : kLocationPath, name, &length)) != 0)
            return s;
    }
    char* stored = nullptr;
    if ((s = pubAllocInto(r->allocator, &stored, length + 1, kAllocZero)) != 0) return s;
    std::memcpy(stored, name, static_cast<size_t>(length));
    stored[length] = 0;
    e->name = stored;
    e->nameLength = length;
    setPackageNameCounter(published, packageNameCounter(published) + 1);
    return 0;
}
