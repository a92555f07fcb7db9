// Catalog transport bytes as a queue might hold them, cut into up to four messages and offered to
// the host's catalog access method the way msgget offers them: the import task answers a status
// or stores a catalog, never crashes, and always ends.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include "common/services/catalog_task_types.h"
#include "host/core/host_services_impl.h"
#include "host/datasets/dataset_api.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

using namespace hostsvc;

const std::filesystem::path& library() {
    static const std::filesystem::path dir = [] {
        // In the folder the run works in (scripts/fuzz.sh: its logs folder).
        auto d = std::filesystem::current_path() / "fuzz_catalog_library";
        std::filesystem::create_directories(d);
        qelhost::data::assignLibrary("FUZZCAT", d.string());
        return d;
    }();
    return dir;
}

void offer(CatalogFeed& f, const uint8_t* data, size_t n) {
    f.body = data;
    f.length = static_cast<int32_t>(n);
    f.position = data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzzHost();
    library();
    const size_t parts = 1 + data[0] % 4;
    std::span<const uint8_t> bytes(data + 1, size - 1);
    const size_t step = bytes.size() / parts + 1;

    CatalogFeed f{};
    CatalogImportRequest request{};
    std::memcpy(request.library, "FUZZCAT ", 8);
    request.nameLength = 4;
    std::memset(request.name, ' ', sizeof request.name);
    std::memcpy(request.name, "fuzz", 4);
    std::memset(request.blanks, ' ', 8);
    request.memberKind = 2;
    size_t at = std::min(step, bytes.size());
    offer(f, bytes.data(), at);
    CatalogFeed* word = &f;
    TaskStartBlock block{};
    std::memcpy(block.methodName, kCatalogMethodName, 8);
    block.accessName = kCatalogAccessName;
    block.accessNameLength = 8;
    block.parameters = &word;
    if (vxTaskStart(&f.task, &block) != 0) std::abort();
    int32_t index = 0;
    HostEventRecord* ready[] = {&f.ready};
    vxEventWait(&index, kEventWaitAny, 1, ready);
    f.request = &request;
    f.flags = kCatalogFeedImport;
    HostEventRecord* events[] = {&f.taken, &f.finished};
    for (;;) {
        vxEventPost(&f.offered, 0);
        if (vxEventWait(&index, kEventWaitAny, 2, events) != 0) std::abort();
        if (index == 1 || f.status) break;
        vxEventReset(&f.taken);
        if (at < bytes.size()) {
            const size_t n = std::min(step, bytes.size() - at);
            offer(f, bytes.data() + at, n);
            at += n;
        } else {
            f.position = nullptr;
        }
    }
    HostEventRecord* finished[] = {&f.finished};
    vxEventWait(&index, kEventWaitAny, 1, finished);
    vxTaskJoin(f.task);
    std::error_code ec;
    std::filesystem::remove(library() / "fuzz.qcat", ec);
    return 0;
}
