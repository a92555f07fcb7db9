// Data set loads saved for package close.
#include <cstring>
#include "common/module_globals.h"
#include "zipget/deferred_loads.h"
#include "common/status.h"

// Keeps data set loads whose constraints have to wait, and later finishes or drops them. Each is
// copied into a record at the head of inst->deferred, so the newest runs first; on success the
// data set and the constraint vector belong to the list, on failure they stay with the caller.
// Running applies the constraints and closes the data set, discarding only closes it, and both
// then delete the vector and the record.
StatusCode zipgetDeferDataSetLoad(ZipGetInstance* inst, const DeferredDataSetLoad& load) {
    auto* saved =
        static_cast<DeferredDataSetLoad*>(pkgAlloc(inst->allocator, sizeof(DeferredDataSetLoad), kZgRecordFlags));
    if (!saved) return VX_E_NOMEM;
    std::memcpy(static_cast<void*>(saved), &load, sizeof load);
    saved->next = inst->deferred;
    inst->deferred = saved;
    return VX_OK;
}

namespace {

void freeLoad(ZipGetInstance* inst, DeferredDataSetLoad* load) {
    delete load->constraints;
    pkgFree(inst->allocator, load, sizeof(DeferredDataSetLoad));
}

}  // namespace

StatusCode zipgetRunDeferredLoads(ZipGetInstance* inst) {
    StatusCode last = VX_OK;
    while (DeferredDataSetLoad* load = inst->deferred) {
        inst->deferred = load->next;   // each load runs once
        int64_t lockedAt = -1;
        StatusCode st = pkgApplyConstraints(load->dataSet, *load->constraints,
                                               static_cast<size_t>(load->constraintIndex), true, &lockedAt);
        StatusCode closed;
        {
            HoldGuard hold;
            // The data set is closed even when the constraints failed; the constraint failure is
            // then the status kept.
            closed = vxDataSetClose(load->dataSet, 0);
        }
        if (st == VX_OK) st = closed;
        auto nameLength = static_cast<int64_t>(*reinterpret_cast<const uint16_t*>(load->target + 0x20));
        // The name starts at +0x22, so at 32 characters it ends at byte 66 of the 80 in target.
        if (nameLength > 32) nameLength = 32;
        if (st == VX_OK)
            vxMessageIssue(load->attributeTotal != 0 ? PUB_N_LOAD_FINISHED_ATTR : PUB_N_LOAD_FINISHED,
                           {insText(load->target + 0x22, nameLength)});
        else
            vxStatusIssue(0, st);
        last = st;
        freeLoad(inst, load);
    }
    return last;
}

void zipgetDiscardDeferredLoads(ZipGetInstance* inst, ArchivePackage* package) {
    // The link is the pointer to change, so removing the head needs no special case: of A, B, C
    // with only B from another package, B is left as the head. A null package discards every load.
    DeferredDataSetLoad** link = &inst->deferred;
    while (DeferredDataSetLoad* load = *link) {
        if (package && load->package != package) {
            link = &load->next;
            continue;
        }
        *link = load->next;
        {
            HoldGuard hold;
            vxDataSetClose(load->dataSet, 0);
        }
        freeLoad(inst, load);
    }
}
