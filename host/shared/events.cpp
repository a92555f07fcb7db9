// Event records in the caller's memory, their binding to host event objects, polls and sleep.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include "host/core/host_services_impl.h"
#include "host/shared/shared_host.h"
#include "host/core/runtime_state.h"

namespace qelhost {
namespace {

// Lets threads block until event records held in the caller's memory are posted. A post stores the
// code and the posted flag under one lock, then wakes the waiters, and each waiter rechecks its
// own records. A host event object reaches its record through a binding, whose magic is checked
// before the post. Poll flags are a separate table under the same lock, which posts do not touch.
constexpr uint32_t kRecordMagic = 0x45564e54u;    // "EVNT"
constexpr uint32_t kBindingMagic = 0x45564244u;   // "EVBD"

// One lock and condition for every record: posts are rare and waits short.
std::mutex g_mutex;
// Waits on different records share this condition, so posts use notify_all: a single wake could go
// to a thread whose record is still unposted.
std::condition_variable g_posted;
std::map<HostEvent*, uint32_t> g_pollFlags;

// Index of the first posted record, or -1; in the all mode 0 once every record is posted.
int32_t ready(int32_t mode, int32_t count, HostEventRecord* const* records) {
    // Call with g_mutex held. The lowest posted index wins, not the earliest post.
    if (mode != kEventWaitAll) {
        for (int32_t i = 0; i < count; ++i)
            if (records[i]->posted) return i;
        return -1;
    }
    for (int32_t i = 0; i < count; ++i)
        if (!records[i]->posted) return -1;
    return 0;
}

// A negative timeout waits without limit; zero still checks the records once before VX_S_TIMEOUT.
// On timeout, cancellation or a bad argument outIndex keeps its old value.
StatusCode waitFor(int32_t* outIndex, int32_t mode, int32_t count, HostEventRecord* const* records,
                   int64_t timeoutMs) {
    if (count <= 0 || !records) return VX_E_BAD_ARGUMENT;
    for (int32_t i = 0; i < count; ++i)
        if (!records[i]) return VX_E_BAD_ARGUMENT;
    std::unique_lock lock(g_mutex);
    int32_t index = -1;
    bool cancelled = false;
    // A cancelled task stops waiting: vxTaskCancel wakes every waiter.
    auto done = [&] { return (index = ready(mode, count, records)) >= 0 || (cancelled = currentTaskCancelled()); };
    if (timeoutMs < 0) {
        g_posted.wait(lock, done);
    } else if (!g_posted.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) {
        return VX_S_TIMEOUT;
    }
    // A posted record wins over cancellation, as the predicate asks about the task only when no
    // record is ready.
    if (index < 0 && cancelled) return VX_E_TASK_CANCELLED;
    if (outIndex) *outIndex = index;
    return 0;
}

}  // namespace

// Taking the lock first closes a gap: a waiter that has just found nothing ready is blocked on the
// condition before the notify, so it cannot miss it.
void wakeEventWaiters() {
    std::lock_guard lock(g_mutex);
    g_posted.notify_all();
}

bool postEventBinding(void* binding, StatusCode code) {
    auto* b = static_cast<EventBinding*>(binding);
    if (!b || b->magic != kBindingMagic || !b->record) return false;
    return hostsvc::vxEventPost(b->record, code) == 0;
}

void setEventPollFlags(HostEvent* event, uint32_t flags) {
    std::lock_guard lock(g_mutex);
    g_pollFlags[event] = flags;
}

void clearEventPollFlags(HostEvent* event) {
    std::lock_guard lock(g_mutex);
    g_pollFlags.erase(event);
}

}  // namespace qelhost

namespace hostsvc {
using namespace qelhost;

StatusCode vxEventCreate(HostEventRecord* record, const EventAttributes* attributes) {
    if (!record) return VX_E_BAD_ARGUMENT;
    std::lock_guard lock(g_mutex);
    *record = HostEventRecord{};
    record->magic = kRecordMagic;
    record->attributes = attributes ? static_cast<uint32_t>(attributes->flags) : 0;
    return 0;
}

// The binding keeps the record's address, so the record must live as long as the binding can be
// posted.
StatusCode vxEventBind(HostEventRecord* record, EventBinding* binding) {
    if (!record || !binding) return VX_E_BAD_ARGUMENT;
    *binding = EventBinding{kBindingMagic, 0, record, 0};
    return 0;
}

StatusCode vxEventPost(HostEventRecord* record, StatusCode code) {
    if (!record) return VX_E_BAD_ARGUMENT;
    {
        std::lock_guard lock(g_mutex);
        record->code = code;
        record->posted = 1;
    }
    g_posted.notify_all();
    return 0;
}

// Waits leave the posted flag set, so a record needs this reset before it can wait for another
// post.
StatusCode vxEventReset(HostEventRecord* record) {
    if (!record) return VX_E_BAD_ARGUMENT;
    std::lock_guard lock(g_mutex);
    record->code = 0;
    record->posted = 0;
    return 0;
}

StatusCode vxEventWait(int32_t* outIndex, int32_t mode, int32_t count, HostEventRecord* const* records) {
    return waitFor(outIndex, mode, count, records, -1);
}

StatusCode vxEventWaitTimed(int32_t* outIndex, int32_t mode, int32_t count, HostEventRecord* const* records,
                            int64_t timeoutMs) {
    // Negative becomes zero here because waitFor takes a negative timeout as endless.
    return waitFor(outIndex, mode, count, records, timeoutMs < 0 ? 0 : timeoutMs);
}

// Returns 1 whenever flags were set for the event, even flags of 0; outFlags alone cannot tell
// that from an unknown event.
int32_t vxEventPoll(HostEvent* event, uint32_t* outFlags) {
    std::lock_guard lock(g_mutex);
    auto it = g_pollFlags.find(event);
    if (outFlags) *outFlags = it == g_pollFlags.end() ? 0 : it->second;
    return it != g_pollFlags.end();
}

StatusCode vxSleep(int64_t milliseconds, int32_t, int32_t) {
    if (milliseconds < 0) return VX_E_BAD_ARGUMENT;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0;
}

}  // namespace hostsvc
