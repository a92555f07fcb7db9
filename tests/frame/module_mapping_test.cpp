// A host process that runs session after session: every deliverable is loaded by name and
// released in each session, stays mapped when the session ends, is found again by the next
// session's load (which hands it that session's control block), and the process's memory stays
// flat however many sessions run.
#include <dlfcn.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <array>
#include <fstream>
#include <map>
#include <string>
#include "common/contract/call_records.h"
#include "common/module_frame.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "tests/frame/deliverable_names.h"

namespace {

// Bytes the C library's allocator holds for the program: what leaks, whether or not it was touched.
long heapInUseKiB() {
    struct mallinfo2 m = mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::string modulePath(const char* name) { return std::string(QEL_MODULE_DIR) + "/lib" + name + ".so"; }

TEST(ModuleMapping, SessionsLoadingAndReleasingEveryModuleKeepMemoryFlat) {
    constexpr int kSessions = 40, kSettled = 5;
    std::map<std::string, const void*> images;
    [[maybe_unused]] long settledKiB = 0, settledHeapKiB = 0;
    for (int session = 1; session <= kSessions; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        {
            qelhost::HostRuntime runtime;
            for (const char* name : kModules) {
                HostModule* module = nullptr;
                void* entry = nullptr;
                ASSERT_EQ(qelhost::loadModuleEntry(name, &module, &entry), 0u) << name;
                auto* image = static_cast<const ImageInformation*>(qelhost::moduleImage(module));
                ASSERT_NE(image, nullptr);
                if (session == 1) images[name] = image;
                EXPECT_EQ(image, images[name]) << name << " was mapped anew";
                if (std::string(name) == "getcalls") {
                    // The routine table comes from this session's allocator: the module was
                    // handed this session's control block, not kept on an ended one's.
                    auto* table = reinterpret_cast<void* (*)(int32_t)>(entry)(1);
                    ASSERT_NE(table, nullptr);
                    HostAllocator* a = runtime.control()->hostAllocator;
                    a->free(a, table, sizeof(RoutineTableBlock), 0);
                }
                EXPECT_EQ(hostsvc::vxModuleRelease(module, 0), 0u);
            }
            runtime.endSession();
            EXPECT_TRUE(runtime.problems().empty());
        }
        for (const char* name : kModules) {
            void* kept = dlopen(modulePath(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
            EXPECT_NE(kept, nullptr) << name << " was unmapped at session end";
            if (kept) dlclose(kept);
        }
        if (session == kSettled) {
            settledKiB = residentKiB();
            settledHeapKiB = heapInUseKiB();
        }
    }
#if defined(QEL_SANITIZED)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory: RSS is not measured here";
#else
    // Mapped anew each session, the modules' runtimes left 10 x 71 KiB behind every time.
    long heapGrowth = heapInUseKiB() - settledHeapKiB, growth = residentKiB() - settledKiB;
    EXPECT_LT(heapGrowth, 256) << "the heap grew by " << heapGrowth << " KiB over " << kSessions - kSettled << " sessions";
    EXPECT_LT(growth, 512) << "RSS grew by " << growth << " KiB over " << kSessions - kSettled << " sessions";
#endif
}

}  // namespace
