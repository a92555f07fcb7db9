// Entry operations that zipget's table answers for packages sent as one archive, and msgget's own
// steps answer for entries sent in sections (msgget_pieces.h). Readers zipget hands out are wrapped
// (pkgio/forward_reader.h), so that the call routines' reads (made with msgget's instance) reach
// zipget with its own.
#include "msgget/msgget_pieces.h"
#include "pkgio/forward_reader.h"
#include "common/status.h"

StatusCode msggetOpenEntryReader(void* instance, PackageEntry* entry, EntryReaderOps* ops, void** outReader) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    QueuePackage* link = archiveLink(entry);
    if (!link) return msggetOpenHtmlReader(inst, entry, ops, outReader);
    if (!ops || !outReader) return VX_E_BAD_ARGUMENT;
    *outReader = nullptr;
    return pkgForwardEntryReader(link->zipOps, entry, ops, outReader);
}

StatusCode msggetRetrieveViewer(void* instance, PackageEntry* entry, EntryReaderOps* ops, int32_t targetLength,
                                const char* target, int32_t targetKind, void** outReader) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    QueuePackage* link = archiveLink(entry);
    if (!link) return msggetRetrieveOwnViewer(inst, entry, ops, targetLength, target, targetKind, outReader);
    if (outReader) *outReader = nullptr;
    return pkgForwardViewer(link->zipOps, entry, targetLength, target, targetKind, ops, outReader);
}

StatusCode msggetRetrieveMember(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                const char* name) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    if (QueuePackage* link = archiveLink(entry))
        return link->zipOps.retrieveMember(link->zipOps.instance, entry, libref8, nameLength, name);
    return msggetRetrieveOwnMember(inst, entry, libref8, nameLength, name);
}
