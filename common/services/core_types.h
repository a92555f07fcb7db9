// Types used by the core host services: modules, memory, messages, named items, tasks.
#pragma once
#include "common/host_objects.h"

struct HostModule;   // a loaded module (opaque)
struct HostLock;     // a host lock (opaque)
struct HostThunk;    // a host-callable routine bound to its argument (opaque)

using HostRoutine = void (*)(void* arg);

// Named-item scopes.
constexpr int32_t kNameScopeSession = 1;   // blocks of the given session
constexpr int32_t kNameScopeOwn = 2;       // same store; the form readers pass
constexpr int32_t kNameScopeProcess = 3;   // process-wide store
