// The forwarders that supply fixed arguments themselves: the idle timeout of a dispatcher, the
// completion callbacks of the destroy calls, and the waits of the timed dispatch calls.
#include <cstdint>
#include "rvbind/rv_forwarders.h"
#include "rvbind/rv_tables.h"

namespace {

constexpr double kWaitForever = -1.0;
constexpr double kNoWait = 0.0;

// The entry point in `word`, or null while the table or the word is not there.
template <typename Fn>
Fn entryPoint(int word) {
    RvEntryTable* table = rvCurrentTable();
    return table ? reinterpret_cast<Fn>(table->words[word]) : nullptr;
}

// The word of each fixed forwarder, as rv_slots.def gives it: wordOf_<function>.
#define RV_PASS(slot, function, word)
#define RV_FIXED(slot, function, word) constexpr int wordOf_##function = word;
#define RV_OWN(slot, function)
#include "rvbind/rv_slots.def"
#undef RV_PASS
#undef RV_FIXED
#undef RV_OWN

using TimedDispatchFn = RvStatus (*)(RvHandle, double);

RvStatus timedDispatch(int word, RvHandle target, double timeout) {
    auto fn = entryPoint<TimedDispatchFn>(word);
    return fn ? fn(target, timeout) : RVBIND_NOT_INITIALIZED;
}

}  // namespace

extern "C" {

RvStatus rvbindDispatcherCreateEx(void* dispatcher, RvHandle dispatchable) {
    auto fn = entryPoint<RvStatus (*)(void*, RvHandle, double)>(wordOf_rvbindDispatcherCreateEx);
    return fn ? fn(dispatcher, dispatchable, kWaitForever) : RVBIND_NOT_INITIALIZED;
}

RvStatus rvbindEventDestroyEx(RvHandle event) {
    auto fn = entryPoint<RvStatus (*)(RvHandle, void*)>(wordOf_rvbindEventDestroyEx);
    return fn ? fn(event, nullptr) : RVBIND_NOT_INITIALIZED;
}

RvStatus rvbindCmEventDestroyEx(RvHandle event, RvBool cancelAgreements) {
    auto fn = entryPoint<RvStatus (*)(RvHandle, RvBool, void*)>(wordOf_rvbindCmEventDestroyEx);
    return fn ? fn(event, cancelAgreements, nullptr) : RVBIND_NOT_INITIALIZED;
}

RvStatus rvbindQueueDestroyEx(RvHandle queue) {
    auto fn = entryPoint<RvStatus (*)(RvHandle, void*, const void*)>(wordOf_rvbindQueueDestroyEx);
    return fn ? fn(queue, nullptr, nullptr) : RVBIND_NOT_INITIALIZED;
}

RvStatus rvbindQueueDispatchWait(RvHandle queue) { return timedDispatch(wordOf_rvbindQueueDispatchWait, queue, kWaitForever); }
RvStatus rvbindQueuePoll(RvHandle queue) { return timedDispatch(wordOf_rvbindQueuePoll, queue, kNoWait); }
RvStatus rvbindQueueGroupDispatchWait(RvHandle group) {
    return timedDispatch(wordOf_rvbindQueueGroupDispatchWait, group, kWaitForever);
}
RvStatus rvbindQueueGroupPoll(RvHandle group) { return timedDispatch(wordOf_rvbindQueueGroupPoll, group, kNoWait); }

}  // extern "C"
