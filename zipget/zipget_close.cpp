// Closing and deleting packages, and releasing package and entry records.
#include <cstring>
#include "archive/archive_access.h"
#include "common/name_value.h"
#include "common/text_helpers.h"
#include "pkgio/reader_host_calls.h"
#include "zipget/zipget_records.h"
#include "common/status.h"

namespace {

// Tears down packages and their entries, and deletes package archives. zipgetReleasePackage walks
// the entry list through zipgetReleaseEntry, which calls back into it for a nested package, so a
// whole tree goes with its root. Closing runs the saved loads first and then releases. The two
// delete functions instead drive an ArchiveState in delete mode, and text moved into that state is
// nulled at its old owner so that it has one owner at a time.
void releasePiece(ZipGetInstance* inst, HostAllocator* a, HtmlBodyItem* p) {
    if (p->name) {
        if (p->nameKind == kNameKindFileref) {
            // The fileref is cleared before the name is freed, because the padded 8-byte form is
            // built from that name.
            char fileref[8];
            pubCopyPadded(p->name, p->nameLength, fileref, 8);
            pkgClearFileref(fileref, inst->session);
        }
        pkgFreeText(a, p->name, p->nameLength);
    }
    if (p->url) pkgFreeText(a, p->url, p->urlLength);
    if (p->encoding) pkgFreeText(a, p->encoding, p->encodingLength);
    // The frame, contents and pages pieces lie inside the entry, so nulling makes a second release
    // of them do nothing.
    p->name = p->url = p->encoding = nullptr;
}

// A file or viewer fileref name is held in the entry record itself.
void releaseFileref(ZipGetInstance* inst, HostAllocator* a, ArchiveEntry* e, char*& name, int32_t& length) {
    if (!name) return;
    char fileref[8];
    pubCopyPadded(name, length, fileref, 8);
    pkgClearFileref(fileref, inst->session);
    // Text inside the entry record goes with the record; only a separately allocated name is freed
    // here.
    if (name != e->filerefName) pkgFreeText(a, name, length);
    name = nullptr;
}

}  // namespace

// Frees what the entry owns, then the part of the area that its kind selects, and drops the record
// last because the earlier steps still read it. With a null package nothing is freed.
void zipgetReleaseEntry(ZipGetInstance* inst, ArchivePackage* package, ArchiveEntry* e, HostAllocator* a) {
    if (!package || !e) return;
    HoldGuard hold;
    PackageEntry& c = e->common;
    if (c.nameValues) pubFreeNameValueList(static_cast<NameValuePair*>(c.nameValues), a);
    // Description and MIME type may belong to someone else; the owned flags decide whether they
    // are freed.
    if (e->descriptionOwned) pkgFreeText(a, c.description, c.descriptionLength);
    if (e->mimeOwned) pkgFreeText(a, c.mimeType, c.mimeTypeLength);
    // The name is the engine's (see takeMemberInfo); the name/value text is a copy of our own.
    if (c.nameValueText) pkgFreeText(a, c.nameValueText, c.nameValueLength);
    c.description = c.mimeType = c.nameValueText = nullptr;
    switch (entryKindOf(c.kind)) {
        case ENTRY_PACKAGE:
            if (c.area.nested.name) pkgFreeText(a, c.area.nested.name, c.area.nested.nameLength);
            if (c.area.nested.package) zipgetReleasePackage(inst, asArchivePackage(c.area.nested.package));
            break;
        case ENTRY_HTML: {
            HtmlSetArea& h = c.area.html;
            if (h.bodies) {
                // Empty slots are skipped, but they still count in the array's size: 3 slots of
                // 8-byte pointers free 24 bytes. bodyCount must therefore stay at the allocated
                // number.
                for (int32_t i = 0; i < h.bodyCount; ++i)
                    if (HtmlBodyItem* p = h.bodies[i]) {
                        releasePiece(inst, a, p);
                        pkgFree(a, p, sizeof(HtmlBodyItem));
                    }
                pkgFree(a, h.bodies, int64_t{h.bodyCount} * int64_t{sizeof(void*)});
            }
            if (h.framesets) {
                for (int32_t i = 0; i < h.framesetCount; ++i)
                    if (FramesetItem* p = h.framesets[i]) {
                        releasePiece(inst, a, &p->piece);
                        if (p->mimeType) pkgFreeText(a, p->mimeType, p->mimeTypeLength);
                        pkgFree(a, p, sizeof(FramesetItem));
                    }
                pkgFree(a, h.framesets, int64_t{h.framesetCount} * int64_t{sizeof(void*)});
            }
            releasePiece(inst, a, &h.frame);
            releasePiece(inst, a, &h.contents);
            releasePiece(inst, a, &h.pages);
            break;
        }
        case ENTRY_TEXT_FILE:
        case ENTRY_BINARY_FILE:
            releaseFileref(inst, a, e, c.area.file.fileref, c.area.file.filerefLength);
            // storedName can be the same pointer as the entry name, which is not ours to free.
            if (c.area.file.storedName && c.area.file.storedName != c.name)
                pkgFreeText(a, c.area.file.storedName, c.area.file.storedNameLength);
            break;
        case ENTRY_VIEWER:
            releaseFileref(inst, a, e, c.area.viewer.fileref, c.area.viewer.filerefLength);
            if (c.area.viewer.encoding) pkgFreeText(a, c.area.viewer.encoding, c.area.viewer.encodingLength);
            break;
        case ENTRY_REFERENCE:
            if (c.area.reference.text) pkgFreeText(a, c.area.reference.text, c.area.reference.textLength);
            break;
        case ENTRY_DATASET: case ENTRY_MDDB: case ENTRY_DMDB: case ENTRY_FDB: case ENTRY_VIEW: case ENTRY_CATALOG:
            break;   // nothing of their own in the area
    }
    zipgetDropEntry(package, e, a);
}

// The order matters: entries go before closeArchive, so archives of nested packages are closed
// before the parent archive they were opened from. inst must not be null once pkg is given.
void zipgetReleasePackage(ZipGetInstance* inst, ArchivePackage* pkg) {
    if (!pkg) return;
    HoldGuard hold;
    HostAllocator* a = inst->allocator;
    // A load saved on this package reads its archive: it cannot outlive it.
    zipgetDiscardDeferredLoads(inst, pkg);
    if (pkg->libref[0] && pkg->librefAssigned) vxLibrefClear(inst->session, pkg->libref);
    if (pkg->state) {
        arcFreeState(pkg->state);
        pkg->state = nullptr;
    }
    for (PackageEntry* e = pkg->common.entries; e;) {
        // Read ahead of the release, which drops the record that holds the link.
        PackageEntry* next = e->next;
        zipgetReleaseEntry(inst, pkg, asArchiveEntry(e), a);
        e = next;
    }
    pkg->common.entries = pkg->common.entryList = nullptr;
    zipgetFreeEntrySlabs(pkg, a);
    // Follows the chain of earlier opens from newest to oldest, so a third open releases the
    // second, which releases the first.
    if (pkg->superseded) zipgetReleasePackage(inst, pkg->superseded);
    if (pkg->archive) inst->engine->closeArchive(pkg->archive);
    if (pkg->descriptionOwned && pkg->common.description)
        pkgFreeText(a, pkg->common.description, pkg->common.descriptionLength);
    if (pkg->common.nameValueText) pkgFreeText(a, pkg->common.nameValueText, pkg->common.nameValueLength);
    if (pkg->namePrefix) pkgFreeText(a, pkg->namePrefix, pkg->namePrefixLength);
    // A nested package leaves its path pointer alone; only a package without a parent frees it.
    if (!pkg->parent && pkg->archivePath) pkgFreeText(a, pkg->archivePath, pkg->archivePathLength);
    if (pkg->common.abstract) pkgFreeText(a, pkg->common.abstract, pkg->common.abstractLength);
    pkgFree(a, pkg, sizeof(ArchivePackage));
}

// Saved loads run while the package's archive is still open. Their status is returned, but a
// failure does not stop the release. A null package just runs the loads.
StatusCode zipgetClosePackage(void* instance, PackageHandle* package, void*, void*) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    if (!inst) return VX_E_BAD_ARGUMENT;
    StatusCode st = zipgetRunDeferredLoads(inst);
    if (!package) return st;
    zipgetReleasePackage(inst, asArchivePackage(package));
    return st;
}

// Nested packages are refused. The state is detached first, since the release would free it, and
// the package is released before arcFinish so that its archive is already closed when the deletion
// runs. Loads saved on the package are discarded, not run.
StatusCode zipgetDeletePackage(void* instance, PackageHandle* package, void*, void*) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    if (!inst || !package) return VX_E_BAD_ARGUMENT;
    ArchivePackage* pkg = asArchivePackage(package);
    if (pkg->parent) return PUB_E_PACKAGE_NESTED;
    ArchiveState* state = pkg->state;
    pkg->state = nullptr;
    // A state without a physical path takes over the package's text, with capacity one above the
    // length, so 20 characters give 21. Nulling archivePath keeps the release from freeing it.
    if (state && !state->physicalPath.data && pkg->archivePath) {
        state->physicalPath.data = pkg->archivePath;
        state->physicalPath.length = pkg->archivePathLength;
        state->physicalPath.capacity = pkg->archivePathLength + 1;
        pkg->archivePath = nullptr;
    }
    zipgetReleasePackage(inst, pkg);
    if (!state) return VX_OK;
    state->mode = kArcModeDelete;
    StatusCode st = arcFinish(state, nullptr);
    arcFreeState(state);
    return st;
}

// Takes ownership of stateArg and frees it on each path out, errors included, so the caller must
// not use it afterwards.
StatusCode zipgetDeleteAtLocation(void* instance, const char* text, int32_t length, void* stateArg) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    auto* state = static_cast<ArchiveState*>(stateArg);
    if (!inst) {
        arcFreeState(state);
        return VX_E_BAD_ARGUMENT;
    }
    void* locationRecord = nullptr;
    StatusCode st = zipgetOpenLocation(inst, &locationRecord, text, length);
    if (st != VX_OK) {
        arcFreeState(state);
        return st;
    }
    auto* loc = static_cast<ArchiveLocation*>(locationRecord);
    if (!state) {
        state = static_cast<ArchiveState*>(pkgAlloc(inst->allocator, sizeof(ArchiveState), kZgRecordFlags));
        if (!state) {
            zipgetFreeLocation(inst, loc);
            return VX_E_NOMEM;
        }
        state->allocator = inst->allocator;
        state->block = inst->shared;
    }
    state->session = inst->session;
    state->engine = inst->engine;
    // The old location text is freed through the state's own allocator, which must be set by now.
    // The new text is then moved from loc, and the null left there keeps zipgetFreeLocation from
    // freeing it.
    arcFreeText(state->allocator, &state->location);
    state->location.data = loc->text;
    state->location.length = loc->length;
    state->location.capacity = loc->length + 1;
    loc->text = nullptr;
    state->mode = kArcModeDelete;
    st = arcOpen(state, nullptr);
    if (st == VX_OK) {
        st = arcFinish(state, nullptr);
        // A status that is neither VX_OK nor a failure gets its top bit set, so 0x00000012 would
        // come back as 0x80000012 and read as a failed delete.
        if (st != VX_OK && !statusFailed(st)) st |= 0x80000000u;
    }
    arcFreeState(state);
    zipgetFreeLocation(inst, loc);
    return st;
}
