// Module-side declarations of every host service. Each call goes through a forwarder that
// marks the service's group used and jumps through the control block's group table.
#pragma once
#include <initializer_list>
#include "common/host_service_types.h"

#define VX_SERVICE(name, group, slot, result, params, args) result name params;
#include "common/host_services.def"
#undef VX_SERVICE

// Typed conveniences over the counted insertion form.
inline StatusCode vxMessageIssue(StatusCode code, std::initializer_list<Insertion> ins) {
    return vxMessageIssue(code, ins.begin(), static_cast<int32_t>(ins.size()));
}
inline StatusCode vxMsgArgsSet(std::initializer_list<Insertion> ins) {
    return vxMsgArgsSet(ins.begin(), static_cast<int32_t>(ins.size()));
}
