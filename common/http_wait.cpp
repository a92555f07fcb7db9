// The HTTP wait object: the HTTP extension sleeps and waits for its connection through it.
#include "common/http_wait.h"
#include <cstring>
#include "common/module_globals.h"

namespace {

// Builds two named host events and the two callbacks through which a connection sleeps or waits
// for them. pubHttpWaitHolderBuild takes the memory from a pool and calls pubHttpWaitCreate, which
// sets up a record, a binding and an event for each direction. A wait is made on the record, while
// the failure flag is polled from the event itself. pubHttpWaitDestroy gives the events back.
StatusCode makeEvent(HostEventRecord* record, EventBinding* binding, const char* name, HostEvent** out) {
    if (StatusCode st = vxEventBind(record, binding)) return st;
    EventParams params{0, binding, 0, 0};
    HostKernel* kernel = qelKernel();
    HostEvent* event = nullptr;
    StatusCode st = kernel->createEvent(kernel, &params, 0, name, &event);
    if (st != 0) return st;
    // A zero status without an event still counts as a failure, so the caller's pointer is set
    // only to a real event.
    if (!event) return VX_E_NOMEM;
    *out = event;
    return 0;
}

}  // namespace

StatusCode pubHttpWaitCreate(NVXHttpWaitCB* wait) {
    // Zeroing first leaves both event pointers null, which lets pubHttpWaitDestroy tell the events
    // that were made from those that were not.
    std::memset(wait, 0, sizeof *wait);
    const EventAttributes attributes{0, 0};
    // Both records must exist before makeEvent binds them. A failure here returns at once, as
    // there is no event to release yet.
    if (StatusCode st = vxEventCreate(&wait->readRecord, &attributes)) return st;
    if (StatusCode st = vxEventCreate(&wait->writeRecord, &attributes)) return st;
    wait->sleep = &pubHttpWaitSleep;
    wait->wait = &pubHttpWaitEvent;
    StatusCode st = makeEvent(&wait->readRecord, &wait->readBinding, kHttpWaitReadEventName, &wait->readEvent);
    if (st == 0)
        st = makeEvent(&wait->writeRecord, &wait->writeBinding, kHttpWaitWriteEventName, &wait->writeEvent);
    if (st != 0) pubHttpWaitDestroy(wait);
    return st;
}

void pubHttpWaitDestroy(NVXHttpWaitCB* wait) {
    if (!wait) return;
    if (HostEvent* e = wait->writeEvent) {
        // The field is cleared before the release, so a second destroy finds null and releases
        // nothing twice.
        wait->writeEvent = nullptr;
        e->release(e);
    }
    if (HostEvent* e = wait->readEvent) {
        wait->readEvent = nullptr;
        e->release(e);
    }
}

StatusCode pubHttpWaitSleep(NVXHttpWaitCB*, int32_t milliseconds) {
    return vxSleep(milliseconds, 0, 0) == 0 ? 0 : PUB_CB_SLEEP_FAILED;
}

StatusCode pubHttpWaitEvent(NVXHttpWaitCB* wait, HostEvent* event) {
    // An event other than the read event is taken as the write event; there is no check for a
    // foreign one.
    HostEventRecord* record = event == wait->readEvent ? &wait->readRecord : &wait->writeRecord;
    HostEventRecord* const records[1] = {record};
    int32_t index = 0;
    // With one record in the list the index says nothing new, so it is not looked at.
    StatusCode st = vxEventWait(&index, kEventWaitAny, 1, records);
    if (st != 0) return statusIs(st, VX_S_TIMEOUT) ? PUB_CB_TIMEOUT : PUB_CB_WAIT_FAILED;
    // The wait can succeed while the record was posted with an error code; that is a failed wait,
    // except for VX_E_BAD_OBJECT, which goes on like a normal wake-up.
    if (record->posted && record->code != 0 && !statusIs(record->code, VX_E_BAD_OBJECT)) return PUB_CB_WAIT_FAILED;
    vxEventReset(record);
    uint32_t flags = 0;
    if (vxEventPoll(event, &flags) && (flags & kEventPollFailed)) return PUB_CB_WAIT_FAILED;
    return 0;
}

StatusCode pubHttpWaitHolderBuild(MemPool* pool, HttpWaitHolder** out) {
    auto* holder = static_cast<HttpWaitHolder*>(pool->alloc(pool, sizeof(HttpWaitHolder), 0x80000000u));
    if (!holder) return VX_E_NOMEM;
    std::memset(holder, 0, sizeof *holder);
    *out = holder;
    HostControlBlock* control = qelControl();
    holder->pool = pool;
    // Without a control block or a locale both converters stay null.
    holder->toUtf16 = control && control->locale ? control->locale->toUtf16 : nullptr;
    holder->fromUtf16 = control && control->locale ? control->locale->fromUtf16 : nullptr;
    auto* wait = static_cast<NVXHttpWaitCB*>(pool->alloc(pool, sizeof(NVXHttpWaitCB), 0x80000000u));
    if (!wait) return VX_E_NOMEM;
    std::memset(wait, 0, sizeof *wait);
    // Stored before the create call, so the caller can reach the object through the holder even
    // when creating the events fails.
    holder->wait = wait;
    return pubHttpWaitCreate(wait);
}
