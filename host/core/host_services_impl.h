// Host-side declarations of every service in the one list; each part of the host layer
// defines the ones of its area in namespace hostsvc with exactly these signatures.
#pragma once
#include "common/host_service_types.h"

namespace hostsvc {
#define VX_SERVICE(name, group, slot, result, params, args) result name params;
#include "common/host_services.def"
#undef VX_SERVICE
}  // namespace hostsvc
