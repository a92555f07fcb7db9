// A host program that replaces the global operator new and delete, as a program may: the host
// layer allocates and frees through the program's functions too, so what the layer fills and the
// program frees (a character variable's text, a message, a list of problems), or the other way
// round, goes back to where it came from. Each block this program's operator new hands out is
// remembered; a delete of a block it did not hand out is counted (and left alone) instead of
// corrupting the heap.
#include <gtest/gtest.h>
#include <cstdlib>
#include <mutex>
#include <new>
#include "host/callrt/call_api.h"
#include "host/core/host.h"

namespace {

// Blocks handed out and not yet freed: an open-addressing table that itself allocates nothing.
constexpr size_t kSlots = size_t{1} << 18;
void* g_blocks[kSlots];
void* const kFreedSlot = reinterpret_cast<void*>(1);
std::mutex g_mutex;
long g_handedOut = 0, g_foreignFrees = 0;

size_t slotOf(void* p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull % kSlots; }

void* take(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    std::lock_guard lock(g_mutex);
    size_t i = slotOf(p);
    while (g_blocks[i] && g_blocks[i] != kFreedSlot) i = (i + 1) % kSlots;
    g_blocks[i] = p;
    ++g_handedOut;
    return p;
}

void give(void* p) {
    if (!p) return;
    std::lock_guard lock(g_mutex);
    for (size_t i = slotOf(p); g_blocks[i]; i = (i + 1) % kSlots)
        if (g_blocks[i] == p) {
            g_blocks[i] = kFreedSlot;
            std::free(p);
            return;
        }
    ++g_foreignFrees;
}

struct Counts {
    long handedOut, foreignFrees;
};
Counts counts() {
    std::lock_guard lock(g_mutex);
    return {g_handedOut, g_foreignFrees};
}

}  // namespace

void* operator new(size_t n) { return take(n); }
void* operator new[](size_t n) { return take(n); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }

namespace {

TEST(ReplacedAllocator, TheHostLayerAllocatesAndFreesThroughTheProgramsFunctions) {
    const std::string value(200, 'x');
    Counts before = counts();
    {
        // Filled by the layer, freed here.
        qelhost::callrt::CharVar text(300, value);
        EXPECT_GT(counts().handedOut, before.handedOut) << "the layer allocated through another operator new";
        EXPECT_EQ(text.trimmed(), value);
        std::string out;
        ASSERT_EQ(qelhost::transcode(kEncodingUtf8, kEncodingLatin1, std::string(40, 'y'), out), 0u);
        EXPECT_EQ(out, std::string(40, 'y'));
    }
    {
        // A session whose call routines load getcalls, fail on a missing archive and say why.
        qelhost::HostRuntime runtime;
        std::vector<qelhost::callrt::RoutineInfo> routines;
        ASSERT_EQ(qelhost::callrt::loadRoutines(&routines), 0u);
        EXPECT_EQ(routines.size(), 12u);
        double id = 0, count = 0, rc = 0;
        qelhost::callrt::CharVar from(32, "FROM_ARCHIVE"), where(256, "/nonexistent/folder/of/this/test/none.qpk");
        using qelhost::callrt::Arg;
        qelhost::callrt::callRoutine("RETRIEVE_PACKAGE", std::vector<Arg>{Arg::num(id), Arg::chr(from), Arg::chr(where),
                                                                          Arg::num(count), Arg::num(rc)});
        EXPECT_NE(rc, 0);
        EXPECT_FALSE(qelhost::callrt::lastMessage().empty());
        runtime.endSession();
        EXPECT_TRUE(runtime.problems().empty());
    }
    EXPECT_EQ(counts().foreignFrees, before.foreignFrees) << "a block went to a delete that did not hand it out";
}

}  // namespace
