// The HTTP wait object handed to the HTTP extension: sleep and event-wait callbacks over two
// named host events. The record type NVXHttpWaitCB is in common/services/shared_types.h.
#pragma once
#include "common/host_services.h"

constexpr char kHttpWaitReadEventName[] = "NVXHttpWaitCB.readEvent";
constexpr char kHttpWaitWriteEventName[] = "NVXHttpWaitCB.writEvent";

// A wait holder and its wait object from the pool (both zeroed, released with the pool), with
// the session locale's UTF-16 converters; *out is set as soon as the holder exists.
StatusCode pubHttpWaitHolderBuild(MemPool* pool, HttpWaitHolder** out);
// Builds the object in the caller's 144 bytes.
StatusCode pubHttpWaitCreate(NVXHttpWaitCB* wait);
// Releases the events that exist (also after a half-way create).
void pubHttpWaitDestroy(NVXHttpWaitCB* wait);
StatusCode pubHttpWaitSleep(NVXHttpWaitCB* wait, int32_t milliseconds);
StatusCode pubHttpWaitEvent(NVXHttpWaitCB* wait, HostEvent* event);
