// A reader that removes what it read, as a process of its own: opens the queue MANAGER/QUEUE of
// the embedded store (QEL_QUEUE_STORE), deletes its first package and prints "removal STATUS"
// (or "open STATUS" when no package could be had). Exits 0 when the removal was asked.
//   queue_removal MANAGER/QUEUE
#include <cstdio>
#include <string>
#include "common/contract/retrieve_records.h"
#include "common/module_frame.h"
#include "host/core/host.h"

extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);
StatusCode msggetInstantiate(HostAllocator* allocator, void* operations, void*, void*);

namespace {

int said(const char* step, StatusCode st) {
    std::printf("%s 0x%08x\n", step, st);
    return 0;
}

int removeFirst(HostControlBlock* control, const std::string& url) {
    RetrieveOps ops{};
    if (StatusCode st = msggetInstantiate(control->hostAllocator, &ops, nullptr, nullptr)) return said("open", st) + 1;
    PackageHandle* all = nullptr;
    StatusCode st = ops.openLocation(ops.instance, nullptr, url.data(), static_cast<int32_t>(url.size()));
    if (!st) st = ops.openPackage(ops.instance, nullptr, nullptr, &all);
    if (statusFailed(st) || !all) {
        said("open", st);
        ops.terminate(ops.instance);
        return 1;
    }
    PackageHandle* first = all;
    all = first->next;
    first->next = nullptr;
    said("removal", ops.deletePackage(ops.instance, first, nullptr, nullptr));
    if (all) ops.closePackage(ops.instance, all, nullptr, nullptr);
    ops.terminate(ops.instance);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: queue_removal MANAGER/QUEUE\n");
        return 2;
    }
    qelhost::HostRuntime host;
    hmx_main(host.control(), nullptr);
    const int rc = removeFirst(host.control(), std::string("mqseries://") + argv[1]);
    host.endSession();
    return rc;
}
