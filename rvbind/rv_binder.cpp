// Instantiate and unload: the process-wide entry table, its libraries and entry points.
#include <cstring>
#include <iterator>
#include "common/module_globals.h"
#include "rvbind/rv_tables.h"

namespace {

struct EntryName {
    int word;
    const char* name;
    RvLibrary library;
};
constexpr EntryName kEntryNames[] = {
#define RV_ENTRY(word, name, library) {word, #name, static_cast<RvLibrary>(library)},
#include "rvbind/rv_entry_points.def"
#undef RV_ENTRY
};
static_assert(std::size(kEntryNames) == kRvEntryWords - kRvFirstEntryWord);

// Entry points are resolved in these runs of words, one run after the other.
struct WordRun {
    int first, last;
};
constexpr WordRun kResolveOrder[] = {{2, 38}, {52, 60}, {39, 51}, {61, 64}};

void*& processTableWord() { return qelControl()->processContext->rvbindTable; }

// Releases both libraries and clears every word, so that no forwarder can reach into a
// library that is gone.
void releaseLibraries(RvEntryTable* table) {
    if (table->words[kRvMainHandleWord]) rvLibraryFree(table->words[kRvMainHandleWord]);
    if (table->words[kRvCmHandleWord]) rvLibraryFree(table->words[kRvCmHandleWord]);
    std::memset(table->words, 0, sizeof table->words);
}

bool resolveEntryPoints(RvEntryTable* table) {
    for (const WordRun& run : kResolveOrder) {
        for (int word = run.first; word <= run.last; ++word) {
            const EntryName& entry = kEntryNames[word - kRvFirstEntryWord];
            void* handle = table->words[entry.library == RvLibrary::main ? kRvMainHandleWord : kRvCmHandleWord];
            table->words[word] = rvLibraryResolve(handle, entry.name);
            if (!table->words[word]) return false;
        }
    }
    return true;
}

StatusCode loadLibraries(RvEntryTable* table) {
    void* main = rvLibraryLoad(RvLibrary::main);
    if (!main) return RVBIND_E_LOAD_FAILED;
    void* cm = rvLibraryLoad(RvLibrary::cm);
    if (!cm) {
        rvLibraryFree(main);
        return RVBIND_E_LOAD_FAILED;
    }
    table->words[kRvMainHandleWord] = main;
    table->words[kRvCmHandleWord] = cm;
    if (!resolveEntryPoints(table)) {
        releaseLibraries(table);
        return RVBIND_E_LOAD_FAILED;
    }
    return 0;
}

}  // namespace

RvEntryTable* rvCurrentTable() { return static_cast<RvEntryTable*>(processTableWord()); }

// The caller gets the whole function table before anything can fail, so that it can always
// call the unload slot. A table left by an earlier instantiate is released first.
StatusCode rvbindInstantiate(void* buffer) {
    std::memcpy(buffer, &g_rvFunctionTemplate, sizeof g_rvFunctionTemplate);
    HostAllocator* allocator = qelControl()->hostAllocator;
    auto* table = static_cast<RvEntryTable*>(allocator->alloc(allocator, sizeof(RvEntryTable), kAllocZero));
    if (!table) return VX_E_NOMEM;
    rvbindUnload();
    processTableWord() = table;
    return loadLibraries(table);
}

StatusCode rvbindUnload() {
    RvEntryTable* table = rvCurrentTable();
    if (!table) return 0;
    processTableWord() = nullptr;
    releaseLibraries(table);
    HostAllocator* allocator = qelControl()->hostAllocator;
    allocator->free(allocator, table, sizeof(RvEntryTable), 0);
    return 0;
}
