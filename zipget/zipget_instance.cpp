// The zipget instance: instantiate fills the retrieval table, options, terminate.
#include <cstring>
#include "archive/archive_access.h"
#include "common/module_globals.h"
#include "zipget/zipget_records.h"
#include "common/status.h"

namespace {

// Sets up and tears down the retrieval instance that the other operations receive as their first
// argument. zipgetInstantiate loads the archive engine module, obtains the engine from its entry
// point and fills the caller's operation table; zipgetTerminate undoes this in reverse.
// zipgetSetOption collects options in an ArchiveState made on first use, and zipgetReadExact gives
// member readers all-or-error reads on top of the engine's partial ones.
HostSession* currentSession() {
    HostControlBlock* control = qelControl();
    HostTask* task = control->currentTaskSlot ? *control->currentTaskSlot : nullptr;
    // Without a current task, the root task supplies the session.
    if (!task) task = control->rootTask;
    return vxTaskSession(task);
}

}  // namespace

// Repeats short reads until length is met: if 102 bytes are wanted and 60 arrive, the next call
// asks for 42 at offset 60. Running out early is reported as a damaged image, so callers that
// accept an end of data must call readBytes themselves. After an error the buffer may be partly
// filled.
StatusCode zipgetReadExact(ArchiveEngine* engine, ArchiveMember* member, void* buffer, int64_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        int64_t got = length;
        StatusCode st = engine->readBytes(member, out, &got);
        if (st != VX_OK) return statusIs(st, VX_S_END_OF_DATA) ? PUB_E_IMAGE_DAMAGED : st;
        if (got <= 0) return PUB_E_IMAGE_DAMAGED;
        out += got;
        length -= got;
    }
    return VX_OK;
}

StatusCode zipgetInstantiate(HostAllocator* allocator, void* operations, void*, void*) {
    if (!allocator || !operations) return VX_E_BAD_ARGUMENT;
    auto* ops = static_cast<RetrieveOps*>(operations);
    auto* inst = static_cast<ZipGetInstance*>(pkgAlloc(allocator, sizeof(ZipGetInstance), kZgRecordFlags));
    if (!inst) return VX_E_NOMEM;
    inst->allocator = allocator;
    inst->session = currentSession();

    StatusCode st = vxModuleLoad(&inst->engineModule, kArchiveEngineModule, kArchiveEngineLoadFlags, 1, nullptr,
                                 qelControl()->rootTask);
    void* entry = nullptr;
    if (st == VX_OK) st = vxModuleEntryGet(inst->engineModule, &entry);
    if (st == VX_OK) st = reinterpret_cast<ArchiveEngineEntry>(entry)(&inst->engine, inst->session);
    if (st == VX_OK) {
        ops->openLocation = zipgetOpenLocation;
        ops->setOption = zipgetSetOption;
        ops->openPackage = zipgetOpenPackage;
        ops->openNestedPackage = zipgetOpenNestedPackage;
        ops->retrieveDataSet = zipgetRetrieveDataSet;
        ops->openEntryReader = zipgetOpenEntryReader;
        ops->openEntryReaderAlt = zipgetOpenEntryReader;
        ops->retrieveFile = zipgetRetrieveFile;
        ops->retrieveMember = zipgetRetrieveMember;
        ops->retrieveReference = zipgetRetrieveReference;
        ops->retrieveCatalog = zipgetRetrieveCatalog;
        ops->retrieveViewer = zipgetRetrieveViewer;
        ops->assignEntryFileref = zipgetAssignEntryFileref;
        ops->assignPackageLibref = zipgetAssignPackageLibref;
        ops->deletePackage = zipgetDeletePackage;
        ops->closePackage = zipgetClosePackage;
        ops->deleteAtLocation = zipgetDeleteAtLocation;
        ops->terminate = zipgetTerminate;
        inst->readHtmlPiece = zipgetReadHtmlPiece;
        inst->readViewer = zipgetReadViewer;
        inst->closeReader = zipgetCloseReader;
        st = arcGetShared(inst->session, &inst->shared);
    }
    if (st != VX_OK) {
        HoldGuard hold;
        // Undoes only the steps that were reached, which relies on both fields being null until
        // set. The engine goes before the module whose entry point supplied it.
        if (inst->engine) inst->engine->release(inst->engine);
        if (inst->engineModule) vxModuleRelease(inst->engineModule, 0);
        pkgFree(allocator, inst, sizeof(ZipGetInstance));
        return st;
    }
    // Set only on success. After a failure the table may already hold function pointers, but it
    // gets no instance from here.
    ops->instance = inst;
    return VX_OK;
}

// The new state is handed back through inOutState before the option is applied, so the caller
// holds it even when arcSetOption rejects the option. Later calls add to the same state.
StatusCode zipgetSetOption(void* instance, void** inOutState, const char* name, int32_t nameLength,
                           const char* value, int32_t valueLength) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    if (!inst || !inOutState) return VX_E_BAD_ARGUMENT;
    auto* state = static_cast<ArchiveState*>(*inOutState);
    if (!state) {
        state = static_cast<ArchiveState*>(pkgAlloc(inst->allocator, sizeof(ArchiveState), kZgRecordFlags));
        if (!state) return VX_E_NOMEM;
        state->allocator = inst->allocator;
        state->block = inst->shared;
        *inOutState = state;
    }
    return arcSetOption(state, kArcOptionsRetrieve, name, nameLength, value, valueLength);
}

// A null instance counts as already terminated. Saved loads go first, while the engine is still
// there.
StatusCode zipgetTerminate(void* instance) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    if (!inst) return VX_OK;
    HoldGuard hold;
    // Loads still saved have no package close left to run them.
    zipgetDiscardDeferredLoads(inst, nullptr);
    if (inst->engine) inst->engine->release(inst->engine);
    if (inst->engineModule) vxModuleRelease(inst->engineModule, 0);
    pkgFree(inst->allocator, inst, sizeof(ZipGetInstance));
    return VX_OK;
}
