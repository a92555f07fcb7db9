// Cost of a call through the binder's function table against a direct call through the
// pointer dlsym gives: a pass-through slot and a fixed-argument slot, 10^8 calls each, on the
// stand-in client library. The counter "allocations" counts operator new during the calls.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include "common/module_frame.h"
#include "host/core/host.h"
#include "rvbind/rv_tables.h"

// Times calls through function pointers and counts heap allocations made meanwhile. The replaced
// global operator new feeds one process-wide counter, which runCalls reads before and after its
// loop. The first use of bound() starts the host, fills the table and finds the loaded library;
// each benchmark then takes its pointer from the table or from dlsym.
extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);

namespace {
std::atomic<int64_t> g_allocations{0};
}

// A zero size becomes 1 because malloc(0) may return null, which would be thrown here as
// bad_alloc.
__attribute__((noinline)) void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Generic = int64_t (*)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                            double, double, double, double, double, double, double, double, double, double);
using Poll = int32_t (*)(uintptr_t);
using TimedDispatch = int32_t (*)(uintptr_t, double);

struct Bound {
    RvFunctionTable table{};
    void* library = nullptr;
};

const Bound& bound() {
    // Runs once, on the first call; nothing built here is freed, so pointers taken from the table
    // or library last until the process exits.
    static Bound* b = [] {
        auto* rt = new qelhost::HostRuntime();
        hmx_main(rt->control(), nullptr);
        qelhost::setConfigValue("QEL_RENDEZVOUS_DIR", RV_STANDIN_DIR);
        auto* out = new Bound;
        if (rvbindInstantiate(&out->table) != 0) std::abort();
        // RTLD_NOLOAD yields a handle only if the library is already in the process, so this line
        // never loads it itself.
        out->library = dlopen(RV_STANDIN_DIR "/libtibrv.so", RTLD_NOW | RTLD_NOLOAD);
        return out;
    }();
    return *b;
}

template <typename Fn>
void runCalls(benchmark::State& state, Fn call) {
    // Callers resolve their pointer first, which keeps the allocations of bound() out of the
    // difference.
    int64_t before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(call());
    state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
}

// Under the x86-64 System V convention six integers and eight doubles travel in registers, so four
// integers and two doubles go on the stack.
int64_t callGeneric(Generic f) { return f(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10); }

void BM_DirectCall(benchmark::State& state) {
    auto f = reinterpret_cast<Generic>(dlsym(bound().library, "tibrvMsg_AddField"));
    runCalls(state, [f] { return callGeneric(f); });
}
void BM_PassThroughSlot(benchmark::State& state) {
    auto f = reinterpret_cast<Generic>(bound().table.slots[8]);
    runCalls(state, [f] { return callGeneric(f); });
}
void BM_DirectTimedDispatch(benchmark::State& state) {
    auto f = reinterpret_cast<TimedDispatch>(dlsym(bound().library, "tibrvQueue_TimedDispatch"));
    runCalls(state, [f] { return f(42, 0.0); });
}
void BM_FixedArgumentSlot(benchmark::State& state) {
    // Called with one argument, where the direct call also passes 0.0.
    auto f = reinterpret_cast<Poll>(bound().table.slots[54]);
    runCalls(state, [f] { return f(42); });
}
// With the count fixed, one allocation per call would show as 100000000.
BENCHMARK(BM_DirectCall)->Iterations(100000000);
BENCHMARK(BM_PassThroughSlot)->Iterations(100000000);
BENCHMARK(BM_DirectTimedDispatch)->Iterations(100000000);
BENCHMARK(BM_FixedArgumentSlot)->Iterations(100000000);

}  // namespace

BENCHMARK_MAIN();
