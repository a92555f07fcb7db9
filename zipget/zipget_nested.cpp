// Nested packages: a package archive stored as a member of its parent's archive.
#include <cstring>
#include "common/text_helpers.h"
#include "zipget/zipget_records.h"
#include "common/status.h"
#include "pkgio/entry_versions.h"

// Opens an archive stored inside the parent's archive as a package of its own and hangs it on the
// entry. The engine opens the member and then the archive within it, and zipgetReadPackage fills
// the new record. The entry keeps the package, so releasing the parent also releases it.
StatusCode zipgetOpenNestedPackage(void* instance, PackageEntry* entry, PackageHandle** out) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    ArchivePackage* parent = packageOf(entry);
    if (!inst || !parent || !out) return VX_E_NULL_OBJECT;
    *out = nullptr;
    if (!entryVersionRead(EntryForm::NestedPackage, entry->version)) return PUB_E_ENTRY_VERSION;
    if (entry->kind != ENTRY_PACKAGE) return PUB_E_ENTRY_PROPERTIES;
    ArchiveEngine* engine = inst->engine;
    ArchiveMember* member = nullptr;
    ArchiveHandle* nested = nullptr;
    StatusCode st = engine->openMember(parent->archive, entry->name, entry->nameLength, &member);
    if (st == VX_OK) st = engine->openNestedArchive(member, inst->session, &nested);
    ArchivePackage* pkg = nullptr;
    if (st == VX_OK) {
        pkg = static_cast<ArchivePackage*>(pkgAlloc(inst->allocator, sizeof(ArchivePackage), kZgRecordFlags));
        if (!pkg) st = VX_E_NOMEM;
    }
    if (st == VX_OK) {
        pkg->instance = inst;
        pkg->archive = nested;
        // The package now owns the archive; the cleanup closes it only when no package record
        // could be allocated.
        nested = nullptr;
        pkg->parent = parent;
        pkg->textEncoding = kEncodingLatin1;
        NestedPackageArea& area = entry->area.nested;
        if (!area.name) {
            int32_t n = entry->nameLength;
            // Drops the extension in any case, so "sales.QPK" goes from 9 to 5 characters. A name
            // that is nothing but ".qpk" stays whole.
            if (n > 4 && pubEqualNoCase(entry->name + n - 4, 4, ".qpk", 4)) n -= 4;
            area.name = pkgCopyText(inst->allocator, entry->name, n);
            if (!area.name) st = VX_E_NOMEM;
            area.nameLength = n;
        }
    }
    if (st == VX_OK)
        st = zipgetReadPackage(inst, pkg, entry->name, entry->nameLength, inst->allocator, inst->session);
    // A status short of failure still delivers the package, and that status is returned.
    if (st == VX_OK || (pkg && !statusFailed(st))) {
        // An earlier open of the same entry stays alive (callers may still hold it) and goes
        // with this one; the entry always points at the newest.
        NestedPackageArea& area = entry->area.nested;
        pkg->superseded = asArchivePackage(area.package);
        area.package = &pkg->common;
        *out = &pkg->common;
        pkg = nullptr;
    } else if (pkg) {
        // Closes the nested archive too, while an earlier package on the entry stays in place.
        zipgetReleasePackage(inst, pkg);
    }
    HoldGuard hold;
    if (nested) engine->closeArchive(nested);
    if (member) engine->closeMember(member);
    return st;
}
