// The pass-through forwarders: each is a tail jump into the entry point of its word, with every
// argument register and the caller's stack untouched, so that any signature passes unchanged.
// The entry table is read from the process context on every call; while it or the word is
// null, the forwarder answers the not-initialized status instead of jumping.
#include <cstddef>
#include "common/module_globals.h"
#include "rvbind/rv_tables.h"

#if !defined(__x86_64__)
#error "the pass-through forwarders are written for x86-64"
#endif

static_assert(offsetof(ModuleGlobals, control) == 0);
static_assert(offsetof(HostControlBlock, processContext) == 40);
static_assert(offsetof(ProcessContext, rvbindTable) == 144);
static_assert(RVBIND_NOT_INITIALIZED == 4);

#if defined(__CET__) && (__CET__ & 1)
#define RV_BRANCH_TARGET "endbr64\n"
#else
#define RV_BRANCH_TARGET ""
#endif

// r11 is scratch and carries no argument in the x86-64 calling convention.
#define RV_PASS(slot, function, word)                                         \
    asm(".text\n"                                                             \
        ".p2align 4\n"                                                        \
        ".globl " #function "\n"                                              \
        ".hidden " #function "\n"                                             \
        ".type " #function ", @function\n" #function ":\n"                    \
        RV_BRANCH_TARGET                                                      \
        "movq g_module(%rip), %r11\n"                                         \
        "movq 40(%r11), %r11\n"                                               \
        "movq 144(%r11), %r11\n"                                              \
        "testq %r11, %r11\n"                                                  \
        "jz rvNotInitialized\n"                                               \
        "movq " #word "*8(%r11), %r11\n"                                      \
        "testq %r11, %r11\n"                                                  \
        "jz rvNotInitialized\n"                                               \
        "jmp *%r11\n"                                                         \
        ".size " #function ", .-" #function "\n");
#define RV_FIXED(slot, function, word)
#define RV_OWN(slot, function)
#include "rvbind/rv_slots.def"
#undef RV_PASS
#undef RV_FIXED
#undef RV_OWN

asm(".text\n"
    ".hidden g_module\n"
    ".p2align 4\n"
    ".type rvNotInitialized, @function\n"
    "rvNotInitialized:\n"
    "movl $4, %eax\n"
    "ret\n"
    ".size rvNotInitialized, .-rvNotInitialized\n");
