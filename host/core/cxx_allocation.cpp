// The C++ allocation functions of the layer, exported and open to replacement.
// The layer carries its own copy of the C++ runtime (qel_quick_load in cmake/qel.cmake), while
// the extension objects, the shared runtime they map and a host program use the shared one, and
// strings and containers pass between them both ways. Every one of them allocates and frees
// through one definition: the program's own when it replaces operator new and delete, else
// these (the layer's calls are not bound to them at link time). Modules keep the private ones of
// their copy: nothing they allocate that way is freed outside them.
#if QEL_PRIVATE_CXX_RUNTIME
#include <cstddef>
#include <cstdlib>
#include <new>

#define QEL_ALLOCATION_FUNCTION __attribute__((visibility("default")))

namespace {

// The new-handler is the one set through the layer's copy of the runtime.
void* allocate(std::size_t size, std::size_t alignment) {
    if (size == 0) size = 1;
    if (alignment < alignof(std::max_align_t)) alignment = alignof(std::max_align_t);
    for (;;) {
        void* block = nullptr;
        if (alignment == alignof(std::max_align_t) ? (block = std::malloc(size)) != nullptr
                                                    : posix_memalign(&block, alignment, size) == 0)
            return block;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* allocateOrNull(std::size_t size, std::size_t alignment) noexcept {
    try {
        return allocate(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

std::size_t alignmentOf(std::align_val_t a) { return static_cast<std::size_t>(a); }

}  // namespace

QEL_ALLOCATION_FUNCTION void* operator new(std::size_t n) { return allocate(n, 0); }
QEL_ALLOCATION_FUNCTION void* operator new[](std::size_t n) { return allocate(n, 0); }
QEL_ALLOCATION_FUNCTION void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return allocateOrNull(n, 0);
}
QEL_ALLOCATION_FUNCTION void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return allocateOrNull(n, 0);
}
QEL_ALLOCATION_FUNCTION void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, alignmentOf(a)); }
QEL_ALLOCATION_FUNCTION void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, alignmentOf(a)); }
QEL_ALLOCATION_FUNCTION void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateOrNull(n, alignmentOf(a));
}
QEL_ALLOCATION_FUNCTION void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateOrNull(n, alignmentOf(a));
}

QEL_ALLOCATION_FUNCTION void operator delete(void* p) noexcept { std::free(p); }
QEL_ALLOCATION_FUNCTION void operator delete[](void* p) noexcept { std::free(p); }
QEL_ALLOCATION_FUNCTION void operator delete(void* p, std::size_t) noexcept { std::free(p); }
QEL_ALLOCATION_FUNCTION void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
QEL_ALLOCATION_FUNCTION void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
QEL_ALLOCATION_FUNCTION void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
QEL_ALLOCATION_FUNCTION void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
QEL_ALLOCATION_FUNCTION void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
QEL_ALLOCATION_FUNCTION void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
QEL_ALLOCATION_FUNCTION void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
QEL_ALLOCATION_FUNCTION void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
QEL_ALLOCATION_FUNCTION void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}

#endif
