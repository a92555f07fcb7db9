// Entry and package selection over a publish package tree.
#include "viewer/entry_select.h"
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/name_value.h"
#include "viewer/viewer_records.h"
#include "viewer/viewer_util.h"

using namespace pubrec;

namespace {

// Only the first call for a record parses; later calls return the stored chain even if they pass
// other parseFlags. Null text or a zero length leaves the field null, so *out becomes null with
// status 0. On a parse error *out is not written.
StatusCode cachedPairs(NameValuePair** field, const char* text, int32_t length, uint32_t parseFlags,
                       HostAllocator* allocator, const NameValuePair** out) {
    if (!*field && length != 0 && text) {
        // The parser gets the address of this function's own copy of length, so a change to it
        // never reaches the record.
        StatusCode s = pubParseNameValueList(field, qelSessionEncoding(), text, &length, parseFlags, allocator);
        if (s) return s;
    }
    *out = *field;
    return 0;
}

// On an error *matches is left as it was, so callers set it to false first and check the status
// before using it.
StatusCode packageMatches(PublishPackage* p, const EntryFilter* filter, uint32_t parseFlags,
                          HostAllocator* allocator, bool* matches) {
    const NameValuePair* pairs = nullptr;
    StatusCode s = viewerPackagePairs(p, parseFlags, allocator, &pairs);
    if (s) return s;
    *matches = viewerFilterMatch(filter, pairs, p, kPackageFilterFields, kFilterFieldCount) != 0;
    return 0;
}

// Appends in tree order. With deep set, an entry holding a nested package is replaced by that
// package's contents and is not tested itself. For a root holding entry A and a package entry P
// that contains B, a deep run tests A and B, a shallow one A and P.
StatusCode collectEntries(PublishPackage* package, const EntryFilter* filter, bool deep, uint32_t parseFlags,
                          HostAllocator* allocator, PointerList& out) {
    for (PublishEntry* e = firstEntry(package); e; e = nextEntry(e)) {
        bool matches = false;
        StatusCode s = 0;
        if (entryKind(e) == kEntryKindPackage && nestedPackage(e)) {
            if (deep) {
                s = collectEntries(nestedPackage(e), filter, deep, parseFlags, allocator, out);
                if (s) return s;
                continue;
            }
            // The filter looks at the nested package's pairs and fields, but what gets appended
            // below is the entry that holds it.
            s = packageMatches(nestedPackage(e), filter, parseFlags, allocator, &matches);
        } else {
            const NameValuePair* pairs = nullptr;
            s = viewerEntryPairs(e, parseFlags, allocator, &pairs);
            if (!s) matches = viewerFilterMatch(filter, pairs, e, kEntryFilterFields, kFilterFieldCount) != 0;
        }
        if (s) return s;
        // A failure leaves the records gathered so far in out; handOut frees them.
        if (matches && (s = pointerListAppend(out, allocator, e)) != 0) return s;
    }
    return 0;
}

// Unlike collectEntries, this appends the nested package rather than its entry, and a parent comes
// before its children. If P contains Q and only Q matches, a deep run returns nothing, because P's
// failure ends that branch.
StatusCode collectPackages(PublishPackage* package, const EntryFilter* filter, bool deep, uint32_t parseFlags,
                           HostAllocator* allocator, PointerList& out) {
    for (PublishEntry* e = firstEntry(package); e; e = nextEntry(e)) {
        PublishPackage* nested = entryKind(e) == kEntryKindPackage ? nestedPackage(e) : nullptr;
        if (!nested) continue;
        bool matches = false;
        StatusCode s = packageMatches(nested, filter, parseFlags, allocator, &matches);
        if (s) return s;
        if (!matches) continue;   // a package that does not match is not searched
        if ((s = pointerListAppend(out, allocator, nested)) != 0) return s;
        if (deep && (s = collectPackages(nested, filter, deep, parseFlags, allocator, out)) != 0) return s;
    }
    return 0;
}

// Takes over the list on every path. An error from the selection or from the shrink frees it and
// leaves the caller's outputs at the null and 0 set earlier. Shrinking makes the array fit the
// count, which is the size the caller frees by.
template <typename Record>
StatusCode handOut(StatusCode s, PointerList& list, HostAllocator* allocator, int32_t* count, Record*** out) {
    if (!s) s = pointerListShrink(list, allocator);
    if (s) {
        pointerListFree(list, allocator);
        return s;
    }
    *count = list.count;
    *out = reinterpret_cast<Record**>(list.items);
    return 0;
}

// Walks every record of the tree: package records and entry records.
template <typename Visit>
StatusCode walkRecords(PublishPackage* package, Visit&& visit) {
    StatusCode s = visit(package, true);
    for (PublishEntry* e = firstEntry(package); e && !s; e = nextEntry(e)) {
        s = visit(e, false);
        // An entry with a nested package is visited as an entry, and its package is then visited
        // by the recursive call, since each has its own pairs field.
        if (!s && entryKind(e) == kEntryKindPackage && nestedPackage(e)) s = walkRecords(nestedPackage(e), visit);
    }
    return s;
}

// The flag must tell the record's real type, as the void pointer is cast on its word alone.
NameValuePair** pairsField(void* record, bool isPackage) {
    return isPackage ? packagePairsField(static_cast<PublishPackage*>(record))
                     : entryPairsField(static_cast<PublishEntry*>(record));
}

}  // namespace

StatusCode viewerPackagePairs(PublishPackage* package, uint32_t parseFlags, HostAllocator* allocator,
                              const NameValuePair** out) {
    return cachedPairs(packagePairsField(package), packagePairsText(package), packagePairsTextLength(package),
                       parseFlags, allocator, out);
}

StatusCode viewerEntryPairs(PublishEntry* entry, uint32_t parseFlags, HostAllocator* allocator,
                            const NameValuePair** out) {
    return cachedPairs(entryPairsField(entry), entryPairsText(entry), entryPairsTextLength(entry), parseFlags,
                       allocator, out);
}

// Only kSelectDeep is read from mode here; kSelectSelf has no effect.
StatusCode viewerSelectEntriesWithFilter(PublishPackage* package, const EntryFilter* filter, uint32_t mode,
                                         uint32_t parseFlags, HostAllocator* allocator, int32_t* count,
                                         PublishEntry*** entries) {
    *count = 0;
    *entries = nullptr;
    PointerList list;
    StatusCode s = collectEntries(package, filter, (mode & kSelectDeep) != 0, parseFlags, allocator, list);
    return handOut(s, list, allocator, count, entries);
}

StatusCode viewerSelectPackagesWithFilter(PublishPackage* package, const EntryFilter* filter, uint32_t mode,
                                          uint32_t parseFlags, HostAllocator* allocator, int32_t* count,
                                          PublishPackage*** packages) {
    *count = 0;
    *packages = nullptr;
    PointerList list;
    StatusCode s = 0;
    // kSelectSelf wins over kSelectDeep: with both bits set only the given package is tested, so
    // the result holds one record or none.
    if (mode & kSelectSelf) {
        bool matches = false;
        s = packageMatches(package, filter, parseFlags, allocator, &matches);
        if (!s && matches) s = pointerListAppend(list, allocator, package);
    } else {
        s = collectPackages(package, filter, (mode & kSelectDeep) != 0, parseFlags, allocator, list);
    }
    return handOut(s, list, allocator, count, packages);
}

StatusCode viewerSelectEntries(PublishPackage* package, const char* filterText, int32_t filterLength, uint32_t mode,
                               uint32_t parseFlags, HostAllocator* allocator, int32_t* count, PublishEntry*** entries) {
    *count = 0;
    *entries = nullptr;
    EntryFilter* filter = nullptr;
    StatusCode s = viewerFilterCompile(qelControl()->requestAllocator, filterText, filterLength, &filter);
    if (s) return s;
    s = viewerSelectEntriesWithFilter(package, filter, mode, parseFlags, allocator, count, entries);
    // The filter is needed only during the selection and is freed whether that worked or not; the
    // result array comes from the other allocator and stays.
    viewerFilterFree(filter);
    return s;
}

StatusCode viewerSelectPackages(PublishPackage* package, const char* filterText, int32_t filterLength, uint32_t mode,
                                uint32_t parseFlags, HostAllocator* allocator, int32_t* count,
                                PublishPackage*** packages) {
    *count = 0;
    *packages = nullptr;
    EntryFilter* filter = nullptr;
    StatusCode s = viewerFilterCompile(qelControl()->requestAllocator, filterText, filterLength, &filter);
    if (s) return s;
    s = viewerSelectPackagesWithFilter(package, filter, mode, parseFlags, allocator, count, packages);
    viewerFilterFree(filter);
    return s;
}

// A null package gives an empty mark with status 0. If the walk fails, the mark also stays empty,
// so a later release finds no fields to clear.
StatusCode viewerMarkUnparsedPairs(PublishPackage* package, HostAllocator* allocator, ParsedPairsMark* mark) {
    *mark = ParsedPairsMark{allocator, nullptr, 0, 0};
    if (!package) return 0;
    PointerList list;
    StatusCode s = walkRecords(package, [&](void* record, bool isPackage) -> StatusCode {
        // The address of the field is kept, not its value, so the release can see a chain stored
        // there later. The records must therefore stay in place until then.
        NameValuePair** field = pairsField(record, isPackage);
        return *field ? 0 : pointerListAppend(list, allocator, field);
    });
    if (s) {
        pointerListFree(list, allocator);
        return s;
    }
    // The mark takes over the list's array unshrunk, so its capacity must come along for the free
    // in viewerReleasePairsSince.
    mark->fields = list.items;
    mark->count = list.count;
    mark->capacity = list.capacity;
    return 0;
}

// pairsAllocator must be the one that parsed the chains; the mark's array goes back to the mark's
// own allocator.
void viewerReleasePairsSince(ParsedPairsMark* mark, HostAllocator* pairsAllocator) {
    // A zeroed mark has no allocator and ends here, which lets pubRenderViewer call this even when
    // it failed before taking the mark.
    if (!mark || !mark->allocator) return;
    for (int32_t i = 0; i < mark->count; ++i) {
        auto** field = static_cast<NameValuePair**>(mark->fields[i]);
        // A field may still be null if nobody asked for that record's pairs. Clearing it
        // afterwards makes the next request parse again instead of returning freed memory.
        if (*field) pubFreeNameValueList(*field, pairsAllocator);
        *field = nullptr;
    }
    // The size is capacity times the 8 bytes of a pointer, not count: room for 16 fields is freed
    // as 128 bytes even if 5 are used. The reset after it turns a second call into a no-op.
    if (mark->fields) mark->allocator->free(mark->allocator, mark->fields, int64_t{mark->capacity} * 8, 0);
    *mark = ParsedPairsMark{};
}
