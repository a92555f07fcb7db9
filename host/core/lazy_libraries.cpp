// libzip (which brings libcrypto), SQLite, uriparser and libm are mapped on first use, not at
// start-up: most runs never touch a data set or parse a URI, and only an archive member of a
// method our own reader leaves to libzip (bzip2, xz, ...) needs it; binding those libraries was
// most of a short run's time. libm serves only number formats and date values (and the C++
// runtime's reading of floating-point text), which a one-file publish or retrieval never
// reaches; mapping it cost every run four mappings, its relocations and about ten page faults. The layer's own definitions of the functions it calls forward to
// the real library, loaded when one of them is first called; they stay inside the layer (hidden).
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#pragma GCC visibility push(hidden)
#define ZIP_EXTERN   // zip.h would mark its functions exported
#include <sqlite3.h>
#include <uriparser/Uri.h>
#include <zip.h>
#pragma GCC visibility pop
#ifdef QEL_FILE_FAULTS
#include "host/files/file_calls.h"
#endif

namespace {

struct LazyLibrary {
    explicit LazyLibrary(const char* name) : soname(name) {}
    const char* soname;
    void* handle = nullptr;
    std::once_flag once;
};

// libcrypto, which libzip brings, binds all its symbols on load, most of them its own: looking
// in the library's own dependencies first spares searching every object of the program for
// each. The sanitizers' runtime refuses that mode, and lazy binding of the rest is enough there.
#if defined(__SANITIZE_ADDRESS__)   // GCC
#define QEL_LOAD_UNDER_SANITIZER 1
#elif defined(__has_feature)        // clang
#if __has_feature(address_sanitizer)
#define QEL_LOAD_UNDER_SANITIZER 1
#endif
#endif
#ifdef QEL_LOAD_UNDER_SANITIZER
constexpr int kLoadMode = RTLD_LAZY | RTLD_LOCAL;
#else
constexpr int kLoadMode = RTLD_LAZY | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

LazyLibrary g_sqlite(QEL_SQLITE_SONAME);
LazyLibrary g_zip(QEL_LIBZIP_SONAME);
LazyLibrary g_uriparser(QEL_URIPARSER_SONAME);
LazyLibrary g_libm(LIBM_SO);

// The library's entry point `name`; a library or entry point that is missing ends the run,
// since the layer was built against it.
void* entryPoint(LazyLibrary& lib, const char* name) {
    std::call_once(lib.once, [&lib] {
        lib.handle = dlopen(lib.soname, kLoadMode);
#ifdef QEL_FILE_FAULTS
        if (&lib == &g_sqlite && lib.handle) qelhost::os::faultSqliteCalls(lib.handle);
#endif
    });
    void* entry = lib.handle ? dlsym(lib.handle, name) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "qelhost: cannot load %s from %s: %s\n", name, lib.soname, dlerror());
        std::abort();
    }
    return entry;
}

}  // namespace

#define QEL_LAZY(lib, result, name, params, args)                                        \
    extern "C" __attribute__((visibility("hidden"))) result name params {                \
        static const auto entry = reinterpret_cast<result(*) params>(entryPoint(lib, #name)); \
        return entry args;                                                               \
    }
#include "host/core/lazy_libraries.def"
#undef QEL_LAZY
