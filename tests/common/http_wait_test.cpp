// The HTTP wait object over host event records: create, wait, failure codes, destroy.
#include <chrono>
#include <cstring>
#include <thread>
#include "common/http_wait.h"
#include "host/shared/shared_host.h"
#include "tests/support/host_fixture.h"

namespace {

class HttpWaitTest : public HostTest {
protected:
    void TearDown() override {
        if (created_) pubHttpWaitDestroy(&wait_);
        HostTest::TearDown();
    }
    void create() {
        std::memset(&wait_, 0xAB, sizeof wait_);
        ASSERT_EQ(pubHttpWaitCreate(&wait_), 0u);
        created_ = true;
    }
    NVXHttpWaitCB wait_;
    bool created_ = false;
};

TEST_F(HttpWaitTest, CreateFillsTheRecord) {
    create();
    EXPECT_EQ(wait_.sleep, &pubHttpWaitSleep);
    EXPECT_EQ(wait_.wait, &pubHttpWaitEvent);
    ASSERT_NE(wait_.readEvent, nullptr);
    ASSERT_NE(wait_.writeEvent, nullptr);
    EXPECT_NE(wait_.readEvent, wait_.writeEvent);
    EXPECT_EQ(wait_.readBinding.record, &wait_.readRecord);
    EXPECT_EQ(wait_.writeBinding.record, &wait_.writeRecord);
    EXPECT_EQ(wait_.readRecord.posted, 0u);
    EXPECT_EQ(wait_.sleep(&wait_, 1), 0u);
    EXPECT_EQ(wait_.sleep(&wait_, -1), PUB_CB_SLEEP_FAILED);
}

TEST_F(HttpWaitTest, WaitUsesTheRecordOfTheEventGiven) {
    create();
    // Write posted from another thread while the extension waits on the write event; the read
    // record, posted first, is not what the write wait looks at.
    ASSERT_TRUE(qelhost::postEventBinding(&wait_.readBinding, 0x80001234u));
    std::thread poster([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        qelhost::postEventBinding(&wait_.writeBinding, 0);
    });
    EXPECT_EQ(wait_.wait(&wait_, wait_.writeEvent), 0u);
    poster.join();
    EXPECT_EQ(wait_.writeRecord.posted, 0u);   // reset after the wait
    EXPECT_EQ(wait_.readRecord.posted, 1u);
    // the read record carries a failing completion code
    EXPECT_EQ(wait_.wait(&wait_, wait_.readEvent), PUB_CB_WAIT_FAILED);
}

TEST_F(HttpWaitTest, CompletionCodesAndPolls) {
    create();
    struct Case { StatusCode code; uint32_t pollFlags; bool polled; StatusCode want; };
    const Case cases[] = {
        {0, 0, false, 0},
        {VX_E_BAD_OBJECT, 0, false, 0},
        {VX_E_BAD_OBJECT | kStatusIssuedBit, 0, false, 0},
        {VX_E_NOMEM, 0, false, PUB_CB_WAIT_FAILED},
        {0, 0x80000000u, true, PUB_CB_WAIT_FAILED},
        {0, 0x00000001u, true, 0},
    };
    for (const Case& c : cases) {
        if (c.polled) qelhost::setEventPollFlags(wait_.readEvent, c.pollFlags);
        ASSERT_TRUE(qelhost::postEventBinding(&wait_.readBinding, c.code));
        EXPECT_EQ(wait_.wait(&wait_, wait_.readEvent), c.want) << std::hex << c.code;
        qelhost::clearEventPollFlags(wait_.readEvent);
        vxEventReset(&wait_.readRecord);
    }
}

TEST_F(HttpWaitTest, TimedWaitsReportTimeout) {
    create();
    HostEventRecord* const records[1] = {&wait_.readRecord};
    int32_t index = -1;
    EXPECT_EQ(vxEventWaitTimed(&index, kEventWaitAny, 1, records, 10), VX_S_TIMEOUT);
    vxEventPost(&wait_.readRecord, 7);
    EXPECT_EQ(vxEventWaitTimed(&index, kEventWaitAny, 1, records, 10), 0u);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(wait_.readRecord.code, 7u);

    // several records: the first posted one answers; all-mode waits for every one
    vxEventReset(&wait_.readRecord);
    HostEventRecord* const both[2] = {&wait_.readRecord, &wait_.writeRecord};
    vxEventPost(&wait_.writeRecord, 0);
    EXPECT_EQ(vxEventWaitTimed(&index, kEventWaitAny, 2, both, 10), 0u);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(vxEventWaitTimed(&index, kEventWaitAll, 2, both, 10), VX_S_TIMEOUT);
    vxEventPost(&wait_.readRecord, 0);
    EXPECT_EQ(vxEventWaitTimed(&index, kEventWaitAll, 2, both, 10), 0u);
    EXPECT_EQ(vxEventWait(&index, kEventWaitAny, 0, both), VX_E_BAD_ARGUMENT);
}

TEST_F(HttpWaitTest, DestroyReleasesOnlyWhatExists) {
    // A half-made object: only the read event exists.
    NVXHttpWaitCB half{};
    HostKernel* kernel = control()->kernel;
    EventParams params{0, &half.readBinding, 0, 0};
    ASSERT_EQ(kernel->createEvent(kernel, &params, 0, kHttpWaitReadEventName, &half.readEvent), 0u);
    pubHttpWaitDestroy(&half);
    EXPECT_EQ(half.readEvent, nullptr);
    EXPECT_EQ(half.writeEvent, nullptr);
    pubHttpWaitDestroy(&half);   // twice is harmless

    NVXHttpWaitCB empty{};
    pubHttpWaitDestroy(&empty);
}

}  // namespace
