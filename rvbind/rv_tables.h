// The binder's two records: the entry table it owns (linked from the process context) and the
// function table it copies into the caller's buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/status.h"

constexpr int kRvEntryWords = 65;
constexpr int kRvFunctionSlots = 68;
constexpr int kRvUnloadSlot = 50;

// Words 0 and 1 hold the library handles, words 2-64 the entry points (rv_entry_points.def).
struct RvEntryTable {
    void* words[kRvEntryWords];
};
static_assert(sizeof(RvEntryTable) == 520);

constexpr int kRvMainHandleWord = 0;
constexpr int kRvCmHandleWord = 1;
constexpr int kRvFirstEntryWord = 2;

struct RvFunctionTable {
    void* slots[kRvFunctionSlots];
};
static_assert(sizeof(RvFunctionTable) == 544);

// What a forwarder answers while its entry point is not there (no table, or a failed load):
// the client library's own "not initialized" status.
constexpr int32_t RVBIND_NOT_INITIALIZED = 4;

// The entry table the process context links, or null.
RvEntryTable* rvCurrentTable();

// The library calls behind the binder (rv_libraries.cpp).
enum class RvLibrary { main = 0, cm = 1 };
void* rvLibraryLoad(RvLibrary which);
void* rvLibraryResolve(void* handle, const char* name);
void rvLibraryFree(void* handle);

// The template copied into every caller's buffer (rv_function_table.cpp).
extern const RvFunctionTable g_rvFunctionTemplate;

extern "C" {
StatusCode rvbindInstantiate(void* buffer);
StatusCode rvbindUnload();
}
