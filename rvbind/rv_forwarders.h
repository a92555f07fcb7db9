// The functions of the caller's table. The pass-through forwarders take whatever the
// client-library function they reach takes; the table only needs their addresses.
#pragma once
#include <cstdint>

using RvStatus = int32_t;     // every client-library call answers a status
using RvHandle = uintptr_t;   // ids and handles pass as one whole register, whatever their width
using RvBool = int32_t;

#pragma GCC visibility push(hidden)
extern "C" {
#define RV_PASS(slot, function, word) void function();
#define RV_FIXED(slot, function, word)
#define RV_OWN(slot, function)
#include "rvbind/rv_slots.def"
#undef RV_PASS
#undef RV_FIXED
#undef RV_OWN

RvStatus rvbindDispatcherCreateEx(void* dispatcher, RvHandle dispatchable);
RvStatus rvbindEventDestroyEx(RvHandle event);
RvStatus rvbindCmEventDestroyEx(RvHandle event, RvBool cancelAgreements);
RvStatus rvbindQueueDestroyEx(RvHandle queue);
RvStatus rvbindQueueDispatchWait(RvHandle queue);
RvStatus rvbindQueuePoll(RvHandle queue);
RvStatus rvbindQueueGroupDispatchWait(RvHandle group);
RvStatus rvbindQueueGroupPoll(RvHandle group);
}
#pragma GCC visibility pop
