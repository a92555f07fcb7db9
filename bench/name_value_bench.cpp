// Parsing a name/value list stays linear in its length: property texts of 64 KiB to 1 MiB.
#include <benchmark/benchmark.h>
#include <string>
#include "common/module_frame.h"
#include "common/name_value.h"
#include "host/core/host.h"

// Times pubParseNameValueList on generated property texts and fits the results to a linear curve.
// propertyText builds the text before the clock starts. Each pass of the loop then parses it into
// a fresh chain and frees that chain with the allocator that made it, so the reported time covers
// both the parse and the free. The session encoding and the allocator come from one HostRuntime,
// built on first use and shared by the three sizes (65,536, 262,144 and 1,048,576).
extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);

namespace {

qelhost::HostRuntime& host() {
    static qelhost::HostRuntime* runtime = [] {
        auto* rt = new qelhost::HostRuntime();
        // Runs once, inside the static's initializer, so no caller gets the runtime before this
        // call has returned. The runtime is never deleted and lasts until the process ends.
        hmx_main(rt->control(), nullptr);
        return rt;
    }();
    return *runtime;
}

// A property text of about `bytes` bytes: plain, quoted and grouped values, names alone.
std::string propertyText(size_t bytes) {
    std::string text;
    for (int i = 0;; ++i) {
        const std::string n = std::to_string(i);
        std::string item;
        switch (i % 4) {
            case 0: item = "__name" + n + "=value" + n + ' '; break;
            case 1: item = "desc" + n + "='a quoted description, with blanks' "; break;
            case 2: item = "list" + n + "=(alpha, beta gamma 'd e') "; break;
            default: item = "flag" + n + ' '; break;
        }
        // An item goes in whole or not at all, so the text never ends inside a quote or a group:
        // with bytes = 30, item 0 takes 15, item 1 needs 42 more, and 15 bytes come back.
        if (text.size() + item.size() > bytes) return text;
        text += item;
    }
}

void BM_ParseNameValueList(benchmark::State& state) {
    HostControlBlock* control = host().control();
    const std::string text = propertyText(static_cast<size_t>(state.range(0)));
    const int32_t length = static_cast<int32_t>(text.size());
    for (auto _ : state) {
        NameValuePair* chain = nullptr;
        StatusCode st = pubParseNameValueList(&chain, control->locale->sessionEncoding, text.data(), &length,
                                              0x40000000u, control->hostAllocator);
        if (st != 0) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(chain);
        pubFreeNameValueList(chain, control->hostAllocator);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    // The fit uses the text's real length, which can fall short of the requested size by part of
    // an item.
    state.SetComplexityN(length);
}
BENCHMARK(BM_ParseNameValueList)->RangeMultiplier(4)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
