// Options by name and value through the option tables of siteput and siteget: any name and
// value is stored or refused with a status, never a crash, and freeing the record releases all
// it holds (the leak checker sees the rest).
#include <cstdlib>
#include "siteget/siteget_ops.h"
#include "siteget/siteget_options.h"
#include "siteput/siteput_options.h"
#include "tests/fuzz/fuzz_host.h"
#include "tests/fuzz/option_fuzz.h"

StatusCode siteputInstantiate(HostAllocator* allocator, void* operations, void*, void*);

namespace {

struct Transports {
    PublishOps siteput{};
    RetrieveOps siteget{};
    Transports() {
        HostAllocator* a = fuzzHost().control()->hostAllocator;
        if (siteputInstantiate(a, &siteput, nullptr, nullptr) || sitegetInstantiate(a, &siteget, nullptr, nullptr))
            std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Transports t;
    OptionInput in;
    if (!readOptionInput(data, size, 2, in)) return 0;
    void* record = nullptr;
    if (in.transport == 0) {
        setOptionTwice(optionSetter(t.siteput, &record), in.tableName ? optionRowName(siteOptionRows(), in.pick) : in.name,
                       in.value);
        t.siteput.freeDestination(t.siteput.instance, nullptr, record);
    } else {
        setOptionTwice(optionSetter(t.siteget, &record),
                       in.tableName ? optionRowName(sitegetOptionRows(), in.pick) : in.name, in.value);
        sitegetFreeOptions(static_cast<SiteGetOptions*>(record));
    }
    return 0;
}
