// Data set entries of an archive: the image loaded from its member (a constraint pass that
// meets a lock waits for package close), or CSV text handed to the loader.
#include <cstring>
#include <memory>
#include "common/module_globals.h"
#include "pkgio/csv_loader.h"
#include "pkgio/dataset_image.h"
#include "zipget/deferred_loads.h"
#include "common/status.h"
#include "pkgio/property_keys.h"
#include "pkgio/entry_versions.h"

namespace {

StatusCode loadCsv(ZipGetInstance* inst, ArchiveEntry* e, const char* libref8, const DataSetMemberName& name) {
    PackageEntry& c = e->common;
    if (!entryVersionRead(EntryForm::DataSetCsv, c.version)) return PUB_E_ENTRY_VERSION;
    if (!inst->csvOpen) {
        inst->csvOpen = zipgetCsvOpen;
        inst->csvRead = zipgetCsvRead;
        inst->csvClose = zipgetCsvClose;
    }
    HostAllocator* ra = qelControl()->requestAllocator;
    auto* src = static_cast<ZipGetCsvSource*>(pkgAlloc(ra, sizeof(ZipGetCsvSource), kZgRecordFlags));
    if (!src) return VX_E_NOMEM;
    src->instance = inst;
    src->engine = inst->engine;
    src->entry = e;
    src->archive = packageOf(&c)->archive;
    src->allocator = ra;
    uint8_t separator = c.area.file.csvSeparator;
    int32_t flags = c.area.file.csvFlags;
    if (e->hasCsvSeparator) {
        if (separator) vxMessageIssue(PUB_N_CSV_SEPARATOR, nullptr, 0);
        separator = e->csvSeparator;
        if (flags & (kRetrieveCsvNoVariables | kRetrieveCsvNoLabels)) vxMessageIssue(PUB_N_CSV_FLAGS, nullptr, 0);
        flags = e->csvFlags | (flags & kRetrieveCsvNoTruncation);
    }
    src->separator = separator;
    StatusCode st = pkgLoadCsvDataSet(inst->session, libref8, &name, c.area.file.options, separator,
                                         static_cast<uint32_t>(flags), src,
                                         reinterpret_cast<CsvLoadOpenFn>(inst->csvOpen),
                                         reinterpret_cast<CsvLoadReadFn>(inst->csvRead),
                                         reinterpret_cast<CsvLoadCloseFn>(inst->csvClose), ra);
    if (src->file || src->member) zipgetCsvClose(src);
    pkgFree(ra, src, sizeof(ZipGetCsvSource));
    return st;
}


// Where a deferred load is kept.
struct DeferOwner {
    ZipGetInstance* inst;
    ArchivePackage* pkg;
};

// A reference constraint met a lock: the rest of the constraint pass waits for package close,
// which then owns the data set and the constraints (ds and constraints are taken on success).
StatusCode deferLoad(const ImageLoadContext& lc, const DataSetOpenBlock& block, int32_t attributeTotal, int64_t lockedAt,
                     std::unique_ptr<std::vector<ParsedConstraint>>& constraints, DataSetHandle*& ds) {
    const auto& owner = *static_cast<const DeferOwner*>(lc.owner);
    DeferredDataSetLoad load{};
    std::memcpy(load.target, &block, 80);
    load.package = owner.pkg;
    load.entry = lc.entry;
    load.dataSet = ds;
    load.attributeTotal = attributeTotal;
    load.constraintIndex = static_cast<int32_t>(lockedAt);
    load.constraints = constraints.get();
    char info[80] = {};
    void* infoHandle = nullptr;
    int32_t infoLength = 0;
    if (vxInfoOpen(lc.session, &infoHandle) != VX_OK || vxInfoTextGet(infoHandle, info, 80, &infoLength) != VX_OK ||
        infoLength != 80)
        std::memset(info, 0, 80);
    vxMessageIssue(attributeTotal != 0 ? PUB_N_LOAD_DEFERRED_ATTR : PUB_N_LOAD_DEFERRED,
                   {insText(info, 80), insText(block.name, block.nameLength)});
    StatusCode s = zipgetDeferDataSetLoad(owner.inst, load);
    if (s == VX_OK) {
        constraints.release();
        ds = nullptr;
    }
    return s;
}


}  // namespace

StatusCode zipgetRetrieveDataSet(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    ArchivePackage* pkg = packageOf(entry);
    if (!inst || !pkg || !libref8) return VX_E_NULL_OBJECT;
    ArchiveEntry* e = asArchiveEntry(entry);
    DataSetMemberName target{};
    // The engine counts the dot in the extension's length.
    StatusCode st = pkgDataSetTargetName(*entry, entry->nameLength - e->extensionLength, nameLength, name, target);
    if (st != VX_OK) return st;
    char libref[8];
    std::memcpy(libref, libref8, 8);
    vxUpperCase(libref, 8);
    if (entry->kind == ENTRY_BINARY_FILE) return loadCsv(inst, e, libref, target);
    if (!entryVersionRead(EntryForm::DataSetImage, entry->version)) return PUB_E_ENTRY_VERSION;
    if (e->observationCount < 0) return PUB_E_IMAGE_DAMAGED;   // its recorded count is no number

    // From entry version 31 on an image's texts and character values are UTF-8 whatever the
    // package data says (it may be missing); older images are in the package's encoding.
    bool utf8Image = entry->version >= kVersionUtf8Values || pkg->textEncoding == kEncodingUtf8;
    DeferOwner owner{inst, pkg};
    ImageLoadContext lc{deferLoad, &owner, entry, inst->session, utf8Image ? kEncodingUtf8 : qelSessionEncoding(),
                        qelSessionEncoding()};
    ArchiveEngine* engine = inst->engine;
    ArchiveMember* member = nullptr;
    if ((st = engine->openMember(pkg->archive, entry->name, entry->nameLength, &member)) != VX_OK) return st;
    ArchiveMemberInfo info{};
    if ((st = engine->getMemberInfo(member, &info)) == VX_OK) {
        MemberStream in(engine, member, info.size);
        st = pkgLoadImage(lc, in, libref, target, e->observationCount);
    }
    HoldGuard hold;
    engine->closeMember(member);
    return st;
}
