// Host-side controls of the shared services, for host programs and tests: registry contents,
// event records bound to host event objects, and the I/O state that event polls report.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "common/host_service_types.h"

namespace qelhost {

// The file-class table is read from this mime.types file (default /etc/mime.types, or the
// environment variable QEL_MIME_TYPES). Takes effect at the next lookup.
void setMimeTypesFile(std::string path);
// Sets a value under a key of a root (kRegistryRootHost or kRegistryRootClasses); key paths and
// value names are matched without regard to case. Values set here win over the mime.types file.
void setRegistryValue(int32_t root, std::string_view keyPath, std::string_view name, int32_t type,
                      std::string_view data);
// Hides a key of the file-class table or drops a key that was set (lookups then fail to open it).
void removeRegistryKey(int32_t root, std::string_view keyPath);
// Forgets every value set and every key removed.
void resetRegistry();

// Posts the event record that a binding record (vxEventBind) ties to; the host event object
// created with that binding calls this when it is posted. Returns false for a foreign binding.
bool postEventBinding(void* binding, StatusCode code);
// What vxEventPoll reports for a host event object (flags with bit 31: its I/O failed).
void setEventPollFlags(HostEvent* event, uint32_t flags);
void clearEventPollFlags(HostEvent* event);

}  // namespace qelhost
