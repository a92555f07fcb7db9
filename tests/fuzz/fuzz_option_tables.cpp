// Options by name and value through the option tables of davput, davget and the archive
// transports: any name and value is stored or refused with a status, never a crash, and
// freeing the record releases all it holds (the leak checker sees the rest).
#include <cstdlib>
#include <cstring>
#include "archive/archive_access.h"
#include "archive/archive_options.h"
#include "davget/davget_ops.h"
#include "davget/davget_options.h"
#include "davput/dav_options.h"
#include "tests/fuzz/fuzz_host.h"
#include "tests/fuzz/option_fuzz.h"

// Declared by hand, so the parameter types must stay those of the definition, or the link fails.
StatusCode davputInstantiate(HostAllocator* allocator, void* operations, void*, void*);

namespace {

// Built once and shared by all inputs: the operation tables and the archive block persist, while
// option records are made and freed per input.
struct Transports {
    PublishOps davput{};
    RetrieveOps davget{};
    ArchiveShared* block = nullptr;
    Transports() {
        HostAllocator* a = fuzzHost().control()->hostAllocator;
        if (davputInstantiate(a, &davput, nullptr, nullptr) || davgetInstantiate(a, &davget, nullptr, nullptr) ||
            arcGetShared(fuzzHost().session(), &block))
            std::abort();
    }
};

// Bit 0 of pick chooses the publish table and the bits above it the row, so a pick of 7 asks for
// row 3 of the publish options.
void throughArchive(const Transports& t, const OptionInput& in) {
    const uint8_t publish = in.pick & 1;
    std::string name = in.tableName
                           ? optionRowName(publish ? arcPublishOptionRows() : arcSharedOptionRows(), in.pick >> 1)
                           : in.name;
    HostAllocator* a = fuzzHost().control()->hostAllocator;
    auto* s = static_cast<ArchiveState*>(a->alloc(a, sizeof(ArchiveState), kArcStateAllocFlags));
    // Fields not set below start as zero, so arcFreeState finds no stray pointers in them.
    std::memset(static_cast<void*>(s), 0, sizeof(ArchiveState));
    s->allocator = a;
    // Borrowed from the shared Transports, which later inputs use again; only the state belongs to
    // this call.
    s->block = t.block;
    s->session = fuzzHost().session();
    auto set = [&](const std::string& n, std::string_view v) {
        return arcSetOption(s, publish, n.data(), static_cast<int32_t>(n.size()), v.data(), static_cast<int32_t>(v.size()));
    };
    setOptionTwice(set, name, in.value);
    arcFreeState(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Transports t;
    OptionInput in;
    // The 3 matches the branches below, where anything but 0 or 1 goes to the archive; a further
    // transport needs both changed.
    if (!readOptionInput(data, size, 3, in)) return 0;
    // The setters work through this pointer's address, and the same pointer is then handed to the
    // matching free routine.
    void* record = nullptr;
    if (in.transport == 0) {
        setOptionTwice(optionSetter(t.davput, &record), in.tableName ? optionRowName(davOptionRows(), in.pick) : in.name,
                       in.value);
        t.davput.freeDestination(t.davput.instance, nullptr, record);
    } else if (in.transport == 1) {
        setOptionTwice(optionSetter(t.davget, &record), in.tableName ? optionRowName(davgetOptionRows(), in.pick) : in.name,
                       in.value);
        davgetFreeOptions(static_cast<DavOptions*>(record));
    } else {
        throughArchive(t, in);
    }
    return 0;
}
