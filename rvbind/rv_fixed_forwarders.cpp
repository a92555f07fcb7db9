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

constexpr int kDispatcherCreateWord = 25;
constexpr int kEventDestroyWord = 27;
constexpr int kCmEventDestroyWord = 41;
constexpr int kQueueDestroyWord = 53;
constexpr int kQueueDispatchWord = 54;
constexpr int kQueueGroupDispatchWord = 59;

using TimedDispatchFn = RvStatus (*)(RvHandle, double);

RvStatus timedDispatch(int word, RvHandle target, double timeout) {
    auto fn = entryPoint<TimedDispatchFn>(word);
    return fn ? fn(target, timeout) : RVBIND_NOT_INITIALIZED;
}

}  // namespace

extern "C" {

RvStatus rvbindDispatcherCreateEx(void* dispatcher, RvHandle dispatchable) {
    auto fn = entryPoint<RvStatus (*)(void*, RvHandle, double)>(kDispatcherCreateWord);
    return fn ? fn(dispatcher, dispatchable, kWaitForever) : RVBIND_NOT_INITIALIZED;
}

RvStatus rvbindEventDestroyEx(RvHandle event) {
    auto fn = entryPoint<RvStatus (*)(RvHandle, void*)>(kEventDestroyWord);
    return fn ? fn(event, nullptr) : RVBIND_NOT_INITIALIZED;
}

RvStatus rvbindCmEventDestroyEx(RvHandle event, RvBool cancelAgreements) {
    auto fn = entryPoint<RvStatus (*)(RvHandle, RvBool, void*)>(kCmEventDestroyWord);
    return fn ? fn(event, cancelAgreements, nullptr) : RVBIND_NOT_INITIALIZED;
}

RvStatus rvbindQueueDestroyEx(RvHandle queue) {
    auto fn = entryPoint<RvStatus (*)(RvHandle, void*, const void*)>(kQueueDestroyWord);
    return fn ? fn(queue, nullptr, nullptr) : RVBIND_NOT_INITIALIZED;
}

RvStatus rvbindQueueDispatchWait(RvHandle queue) { return timedDispatch(kQueueDispatchWord, queue, kWaitForever); }
RvStatus rvbindQueuePoll(RvHandle queue) { return timedDispatch(kQueueDispatchWord, queue, kNoWait); }
RvStatus rvbindQueueGroupDispatchWait(RvHandle group) {
    return timedDispatch(kQueueGroupDispatchWord, group, kWaitForever);
}
RvStatus rvbindQueueGroupPoll(RvHandle group) { return timedDispatch(kQueueGroupDispatchWord, group, kNoWait); }

}  // extern "C"
