// One source for both stand-in client libraries: STANDIN_LIBRARY 0 builds libtibrv, 1 builds
// libtibrvcm. Each function records its name and arguments and answers a value of its own.
// The functions are resolved through GNU indirect functions, so that the record also shows
// the order in which the binder looks the names up. Defining a name to another one (on the
// compiler's command line) leaves that name out of the library.
#include "tests/rvbind/standin_recorder.h"

#if STANDIN_LIBRARY == 0
#define STANDIN_LIBRARY_NAME "libtibrv"
#define STANDIN_IN_0(word, name) STANDIN_DEFINE(word, name)
#define STANDIN_IN_1(word, name)
#else
#define STANDIN_LIBRARY_NAME "libtibrvcm"
#define STANDIN_IN_0(word, name)
#define STANDIN_IN_1(word, name) STANDIN_DEFINE(word, name)
#endif

namespace {

template <int Word>
int64_t standinEntry(int64_t i0, int64_t i1, int64_t i2, int64_t i3, int64_t i4, int64_t i5, int64_t i6, int64_t i7,
                     int64_t i8, int64_t i9, double r0, double r1, double r2, double r3, double r4, double r5,
                     double r6, double r7, double r8, double r9) {
    static const char* const kNames[] = {
#define STANDIN(word, name, library) #name,
#include "tests/rvbind/standin_names.def"
#undef STANDIN
    };
    const int64_t ints[kStandInInts] = {i0, i1, i2, i3, i4, i5, i6, i7, i8, i9};
    const double reals[kStandInReals] = {r0, r1, r2, r3, r4, r5, r6, r7, r8, r9};
    return standinNoteCall(Word, kNames[Word - 2], ints, reals);
}

}  // namespace

#define STANDIN_DEFINE(word, name)                                                              \
    extern "C" {                                                                                \
    __attribute__((visibility("hidden"))) StandInFn standinResolve_##name() {                 \
        standinNoteEvent("resolve", #name);                                                     \
        return &standinEntry<word>;                                                             \
    }                                                                                           \
    __attribute__((visibility("default"), ifunc("standinResolve_" #name))) int64_t name(         \
        int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, \
        double, double, double, double, double, double, double, double, double, double);       \
    }
#define STANDIN(word, name, library) STANDIN_IN_##library(word, name)
#include "tests/rvbind/standin_names.def"
#undef STANDIN

__attribute__((constructor)) static void standinLoaded() { standinNoteEvent("load", STANDIN_LIBRARY_NAME); }
__attribute__((destructor)) static void standinUnloaded() { standinNoteEvent("unload", STANDIN_LIBRARY_NAME); }
