// Access methods started as host tasks: the task-end event carries the routine's status,
// cancel stops a waiting task, and two modules registering one name each get their own routine.
#include <dlfcn.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <array>
#include <cstring>
#include <thread>
#include "host/core/host_services_impl.h"
#include "tests/support/host_fixture.h"

namespace {

struct Params {
    std::thread::id ranOn;
    HostEventRecord* never = nullptr;   // an event nobody posts
    StatusCode waitStatus = 0;
};

StatusCode markThread(void*, void* p) {
    static_cast<Params*>(p)->ranOn = std::this_thread::get_id();
    return 0x1234;
}

StatusCode waitForever(void*, void* p) {
    auto* params = static_cast<Params*>(p);
    int32_t index = -1;
    params->waitStatus = hostsvc::vxEventWait(&index, kEventWaitAny, 1, &params->never);
    return params->waitStatus;
}

class HostTasks : public HostTest {
protected:
    StatusCode start(const char* name, Params* params, HostEventRecord* end, HostTask** task) {
        TaskStartBlock block{};
        std::memset(block.methodName, ' ', 8);
        std::memcpy(block.methodName, name, std::strlen(name));
        block.accessName = name;
        block.accessNameLength = static_cast<int32_t>(std::strlen(name));
        block.taskEnd = end;
        block.parameters = params;
        return hostsvc::vxTaskStart(task, &block);
    }
    static void create(HostEventRecord* r) {
        EventAttributes a{};
        ASSERT_EQ(hostsvc::vxEventCreate(r, &a), 0u);
    }
    static StatusCode waitFor(HostEventRecord* r) {
        int32_t index = -1;
        return hostsvc::vxEventWait(&index, kEventWaitAny, 1, &r);
    }
};

TEST_F(HostTasks, RegisteredMethodLoadsAndRunsAsATaskPostingItsStatus) {
    HostModule* module = nullptr;
    EXPECT_EQ(hostsvc::vxModuleLoad(&module, "QTMARK  ", 0, 1, nullptr, nullptr), VX_E_MODULE_NOT_FOUND);
    ASSERT_EQ(hostsvc::vxAccessMethodRegister("QTMARK  ", reinterpret_cast<void*>(&markThread), nullptr, nullptr), 0u);
    ASSERT_EQ(hostsvc::vxModuleLoad(&module, "QTMARK  ", 0, 1, nullptr, nullptr), 0u);
    void* entry = nullptr;
    ASSERT_EQ(hostsvc::vxModuleEntryGet(module, &entry), 0u);
    EXPECT_EQ(entry, reinterpret_cast<void*>(&markThread));

    HostEventRecord end{};
    create(&end);
    Params params;
    HostTask* task = nullptr;
    ASSERT_EQ(start("QTMARK", &params, &end, &task), 0u);
    ASSERT_EQ(waitFor(&end), 0u);
    EXPECT_EQ(end.code, 0x1234u);
    EXPECT_NE(params.ranOn, std::this_thread::get_id());
    EXPECT_EQ(hostsvc::vxTaskJoin(task), 0x1234u);
    EXPECT_EQ(hostsvc::vxTaskCancel(task, 0, 0), 0u);   // ended already: nothing to do
    hostsvc::vxModuleRelease(module, 0);

    EXPECT_EQ(start("NOSUCHAM", &params, &end, &task), VX_E_MODULE_NOT_FOUND);
}

TEST_F(HostTasks, CancelEndsATaskThatWaits) {
    ASSERT_EQ(hostsvc::vxAccessMethodRegister("QTWAIT  ", reinterpret_cast<void*>(&waitForever), nullptr, nullptr), 0u);
    HostEventRecord end{}, never{};
    create(&end);
    create(&never);
    Params params;
    params.never = &never;
    HostTask* task = nullptr;
    ASSERT_EQ(start("QTWAIT", &params, &end, &task), 0u);
    EXPECT_EQ(hostsvc::vxEventWaitTimed(nullptr, kEventWaitAny, 1, std::array{&end}.data(), 50), VX_S_TIMEOUT);
    ASSERT_EQ(hostsvc::vxTaskCancel(task, 0, 0), 0u);
    EXPECT_EQ(params.waitStatus, VX_E_TASK_CANCELLED);
    EXPECT_EQ(end.posted, 1u);
    EXPECT_EQ(end.code, VX_E_TASK_CANCELLED);
}

TEST_F(HostTasks, SessionEndStopsATaskLeftWaiting) {
    ASSERT_EQ(hostsvc::vxAccessMethodRegister("QTWAIT  ", reinterpret_cast<void*>(&waitForever), nullptr, nullptr), 0u);
    static HostEventRecord end{}, never{};
    create(&end);
    create(&never);
    static Params params;
    params.never = &never;
    HostTask* task = nullptr;
    ASSERT_EQ(start("QTWAIT", &params, &end, &task), 0u);
    endHost();   // returns: the task was cancelled and joined
    EXPECT_EQ(params.waitStatus, VX_E_TASK_CANCELLED);
}

// A session that runs for days starts task after task: a task's record goes once the task has
// ended and been joined, not at session end. The handle is spent then: a cancel does nothing.
TEST_F(HostTasks, AJoinedTaskLeavesNothingBehindInTheSession) {
    ASSERT_EQ(hostsvc::vxAccessMethodRegister("QTMARK  ", reinterpret_cast<void*>(&markThread), nullptr, nullptr), 0u);
    Params params;
    auto startAndJoin = [&](int count) {
        for (int i = 0; i < count; ++i) {
            HostTask* task = nullptr;
            ASSERT_EQ(start("QTMARK", &params, nullptr, &task), 0u);
            ASSERT_EQ(hostsvc::vxTaskJoin(task), 0x1234u);
            if (i == 0) {
                EXPECT_EQ(hostsvc::vxTaskCancel(task, 0, 0), 0u);
            }
        }
    };
    startAndJoin(50);
    const long before = static_cast<long>(mallinfo2().uordblks);
    startAndJoin(400);
    [[maybe_unused]] const long grown = static_cast<long>(mallinfo2().uordblks) - before;
#if defined(QEL_SANITIZED)
    GTEST_SKIP() << "the sanitizer's allocator keeps no such count";
#else
    // Kept until session end, each record held about 120 bytes.
    EXPECT_LT(grown, 16 * 1024);
#endif
}

// The owner joins while another thread cancels the same task: whichever comes last finds the
// record in place or gone, never half freed (the sanitizer build sees any use after the free).
TEST_F(HostTasks, AJoinAndACancelAtOnceBothReturn) {
    ASSERT_EQ(hostsvc::vxAccessMethodRegister("QTWAIT  ", reinterpret_cast<void*>(&waitForever), nullptr, nullptr), 0u);
    HostEventRecord never{};
    create(&never);
    for (int round = 0; round < 20; ++round) {
        Params params;
        params.never = &never;
        HostTask* task = nullptr;
        ASSERT_EQ(start("QTWAIT", &params, nullptr, &task), 0u);
        StatusCode joined = 0;
        std::thread owner([&] { joined = hostsvc::vxTaskJoin(task); });
        EXPECT_EQ(hostsvc::vxTaskCancel(task, 0, 0), 0u);
        owner.join();
        EXPECT_EQ(joined, VX_E_TASK_CANCELLED);
        EXPECT_EQ(hostsvc::vxTaskCancel(task, 0, 0), 0u);   // spent: nothing to do
    }
}

TEST_F(HostTasks, TwoModulesRegisteringOneNameEachRunTheirOwnRoutine) {
    void* a = dlopen(QEL_TWIN_DIR "/libqeltwina.so", RTLD_NOW | RTLD_LOCAL);
    void* b = dlopen(QEL_TWIN_DIR "/libqeltwinb.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(a && b) << dlerror();
    using Register = int (*)();
    using Run = StatusCode (*)(char*);
    auto registerA = reinterpret_cast<Register>(dlsym(a, "twin_register"));
    auto registerB = reinterpret_cast<Register>(dlsym(b, "twin_register"));
    auto runA = reinterpret_cast<Run>(dlsym(a, "twin_run"));
    auto runB = reinterpret_cast<Run>(dlsym(b, "twin_run"));
    ASSERT_EQ(registerA(), 0);
    EXPECT_EQ(registerB(), 0) << "b must not find a's registration";
    EXPECT_EQ(registerA(), 1) << "a finds its own";
    char whichA = 0, whichB = 0;
    EXPECT_EQ(runA(&whichA), 0x100u + 'a');
    EXPECT_EQ(runB(&whichB), 0x100u + 'b');
    EXPECT_EQ(whichA, 'a');
    EXPECT_EQ(whichB, 'b');
    endHost();   // the registrations go before the objects do
    dlclose(a);
    dlclose(b);
}

}  // namespace
