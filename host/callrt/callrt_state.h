// Per-session state of the call-routine runtime.
#pragma once
#include <map>
#include <string>
#include "common/contract/call_records.h"

namespace qelhost::callrt {

struct CallSessionState {
    CallContext context{};
    void* slots[kSessionSlotCount] = {};
    HostModule* module = nullptr;
    RoutineTableBlock* table = nullptr;
    EntryPointBlock* entries = nullptr;
};

}  // namespace qelhost::callrt
