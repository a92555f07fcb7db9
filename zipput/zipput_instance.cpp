// The zipput instance: instantiate, options, freeing the option record, terminate.
#include <cstring>
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/pub_alloc.h"
#include "zipput/zipput_internal.h"

namespace {
constexpr uint32_t kInstanceFlags = 0x2002;

StatusCode zipputSetOption(void* instance, void** optionRecord, const char* name, int32_t nameLength,
                           const char* value, int32_t valueLength);
StatusCode zipputTerminate(void* instance);
void zipputFreeDestination(void* instance, void* destination, void* optionRecord);

void releaseEngine(ZipputInstance* zi) {
    if (zi->engine) zi->engine->release(zi->engine);
    zi->engine = nullptr;
    if (zi->engineModule) vxModuleRelease(zi->engineModule, 0);
    zi->engineModule = nullptr;
}
}  // namespace

StatusCode zipputPublish(void* instance, PublishRequest* request);
StatusCode zipputPublishReturnLocation(void* instance, PublishRequest* request, char** text, int32_t* length);

StatusCode zipputInstantiate(HostAllocator* allocator, void* operations, void*, void*) {
    if (allocator == nullptr || operations == nullptr) return VX_E_BAD_ARGUMENT;
    auto* ops = static_cast<PublishOps*>(operations);
    auto* zi = static_cast<ZipputInstance*>(pubAlloc(allocator, sizeof(ZipputInstance), kInstanceFlags));
    if (zi == nullptr) return VX_E_NOMEM;
    std::memset(zi, 0, sizeof(*zi));
    zi->allocator = allocator;

    ops->openLocation = nullptr;
    ops->setOption = &zipputSetOption;
    ops->publish = &zipputPublish;
    ops->publishReturnLocation = &zipputPublishReturnLocation;
    ops->freeDestination = &zipputFreeDestination;
    ops->terminate = &zipputTerminate;

    HostControlBlock* control = qelControl();
    HostTask* owner = control ? control->rootTask : nullptr;
    HostSession* session = vxTaskSession(owner);

    StatusCode st = vxModuleLoad(&zi->engineModule, kArchiveEngineModule, kArchiveEngineLoadFlags, 1, nullptr, owner);
    void* entry = nullptr;
    if (st == 0) st = vxModuleEntryGet(zi->engineModule, &entry);
    if (st == 0 && entry == nullptr) st = VX_E_ENTRY_NOT_FOUND;
    if (st == 0) st = reinterpret_cast<ArchiveEngineEntry>(entry)(&zi->engine, session);
    if (st == 0) st = vxServiceGroupLoad(17, "DIRSVC  ", 2);
    if (st == 0) st = arcGetShared(session, &zi->shared);
    if (st != 0) {
        HoldGuard hold;
        releaseEngine(zi);
        pubFree(allocator, zi, sizeof(ZipputInstance), 0);
        return st;
    }
    ops->instance = zi;
    return 0;
}

namespace {

StatusCode zipputSetOption(void* instance, void** optionRecord, const char* name, int32_t nameLength,
                           const char* value, int32_t valueLength) {
    auto* zi = static_cast<ZipputInstance*>(instance);
    if (zi == nullptr || optionRecord == nullptr) return VX_E_BAD_ARGUMENT;
    auto* options = static_cast<ZipputOptions*>(*optionRecord);
    if (options == nullptr) {
        options = static_cast<ZipputOptions*>(pubAlloc(zi->allocator, sizeof(ZipputOptions), kArcStateAllocFlags));
        if (options == nullptr) return VX_E_NOMEM;
        std::memset(options, 0, sizeof(*options));
        options->state.allocator = zi->allocator;
        options->state.block = zi->shared;
        *optionRecord = options;
    }
    StatusCode st = arcSetOption(&options->state, kArcOptionsPublish, name, nameLength, value, valueLength);
    // Keep HTTP_PASSWORD as it was given: a reference hands it on in that form, never decoded.
    if (st == 0 && name != nullptr && arcEqualNoCase(name, nameLength, "HTTP_PASSWORD", 13) && valueLength > 0)
        st = arcSetText(zi->allocator, &options->givenHttpPassword, value, valueLength, true);
    return st;
}

void zipputFreeDestination(void* instance, void*, void* optionRecord) {
    auto* zi = static_cast<ZipputInstance*>(instance);
    if (zi == nullptr || optionRecord == nullptr) return;
    auto* options = static_cast<ZipputOptions*>(optionRecord);
    HoldGuard hold;
    // Every field the state owns: texts, the three URIs, the login arrays, the fileref.
    arcFreeStateContents(&options->state);
    arcFreeText(zi->allocator, &options->givenHttpPassword, true);
    pubFree(zi->allocator, options, sizeof(ZipputOptions), 0);
}

StatusCode zipputTerminate(void* instance) {
    auto* zi = static_cast<ZipputInstance*>(instance);
    if (zi == nullptr) return 0;
    HoldGuard hold;
    releaseEngine(zi);
    pubFree(zi->allocator, zi, sizeof(ZipputInstance), 0);
    return 0;
}

}  // namespace
