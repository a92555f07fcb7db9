// Entry operations that zipget's table answers for packages sent as one archive, and msgget's own
// steps answer for entries sent in sections (msgget_pieces.h). Readers zipget hands out are wrapped,
// so that the call routines' reads (made with msgget's instance) reach zipget with its own.
#include <cstring>
#include "common/pub_alloc.h"
#include "msgget/msgget_pieces.h"
#include "common/status.h"

namespace {

struct ForwardReader {
    HostAllocator* allocator;
    void* zipInstance;
    EntryReaderOps zip;
    void* zipReader;
};

StatusCode readPiece(void*, PackageEntry* entry, int32_t kind, int32_t index, void* reader, int32_t* length,
                     const void** data) {
    auto* r = static_cast<ForwardReader*>(reader);
    return r->zip.readPiece(r->zipInstance, entry, kind, index, r->zipReader, length, data);
}

StatusCode readViewer(void*, PackageEntry* entry, void* reader, int32_t* length, const void** data) {
    auto* r = static_cast<ForwardReader*>(reader);
    return r->zip.readViewer(r->zipInstance, entry, r->zipReader, length, data);
}

StatusCode closeReader(void* reader) {
    auto* r = static_cast<ForwardReader*>(reader);
    StatusCode st = r->zip.close ? r->zip.close(r->zipReader) : 0;
    pubFree(r->allocator, r, sizeof(ForwardReader), 0);
    return st;
}

// Wraps the reader zipget returned; on failure zipget's reader is closed.
StatusCode wrap(QueuePackage* link, HostAllocator* a, bool viewer, EntryReaderOps* ops, void** outReader) {
    if (!*outReader) return 0;
    auto* r = static_cast<ForwardReader*>(pubAlloc(a, sizeof(ForwardReader), kAllocZero));
    if (!r) {
        if (ops->close) ops->close(*outReader);
        *outReader = nullptr;
        return VX_E_NOMEM;
    }
    r->allocator = a;
    r->zipInstance = link->zipOps.instance;
    r->zip = *ops;
    r->zipReader = *outReader;
    if (viewer) ops->readViewer = readViewer;
    else ops->readPiece = readPiece;
    ops->close = closeReader;
    *outReader = r;
    return 0;
}

}  // namespace

StatusCode msggetOpenEntryReader(void* instance, PackageEntry* entry, EntryReaderOps* ops, void** outReader) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    QueuePackage* link = archiveLink(entry);
    if (!link) return msggetOpenHtmlReader(inst, entry, ops, outReader);
    if (!ops || !outReader) return VX_E_BAD_ARGUMENT;
    *outReader = nullptr;
    StatusCode st = link->zipOps.openEntryReader(link->zipOps.instance, entry, ops, outReader);
    if (st) return st;
    return wrap(link, static_cast<MsgGetInstance*>(instance)->allocator, false, ops, outReader);
}

StatusCode msggetRetrieveViewer(void* instance, PackageEntry* entry, EntryReaderOps* ops, int32_t targetLength,
                                const char* target, int32_t targetKind, void** outReader) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    QueuePackage* link = archiveLink(entry);
    if (!link) return msggetRetrieveOwnViewer(inst, entry, ops, targetLength, target, targetKind, outReader);
    if (outReader) *outReader = nullptr;
    StatusCode st =
        link->zipOps.retrieveViewer(link->zipOps.instance, entry, ops, targetLength, target, targetKind, outReader);
    if (st || !ops || !outReader) return st;
    return wrap(link, static_cast<MsgGetInstance*>(instance)->allocator, true, ops, outReader);
}

StatusCode msggetRetrieveMember(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                const char* name) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    if (QueuePackage* link = archiveLink(entry))
        return link->zipOps.retrieveMember(link->zipOps.instance, entry, libref8, nameLength, name);
    return msggetRetrieveOwnMember(inst, entry, libref8, nameLength, name);
}
