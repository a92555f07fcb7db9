// Forwarders for every host service: mark the group used, jump to the slot.
#include "common/host_services.h"
#include "common/module_globals.h"

// Turns each row of the included service list into a function that marks its group as used and
// then calls the pointer at that group and slot. The pointer is cast to the row's signature, so
// both must agree, and the control block and tables must be filled before any call.
#define VX_SERVICE(name, group, slot, result, params, args)                                  \
    result name params {                                                                     \
        HostControlBlock* control = qelControl();                                            \
        control->groupUsed[group] = 1;                                                       \
        using Fn = result(*) params;                                                         \
        return reinterpret_cast<Fn>(control->groupTables[group][slot]) args;                 \
    }
#include "common/host_services.def"
#undef VX_SERVICE
