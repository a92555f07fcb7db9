// Statuses of the staged swap that the WebDAV and SharePoint transports share (message set
// 659): a publish stopped by a signal, an outcome the server's lost answers leave unknown, a
// URL another writer is replacing now or left incomplete, and the notes and warnings of the
// repair a later writer makes.
#pragma once
#include "common/status.h"

// Neither the new package in place at %1 nor the old one moved back: that one is at %2, the new
// one at %3 (WebDAV names it PUB_E_DAV_NOT_IN_PLACE).
constexpr StatusCode PUB_E_NOT_IN_PLACE = 0x80149a53u;
// What the server holds after answers that did not come could not be read back: %1 the URL,
// %2 the places the packages may be.
constexpr StatusCode PUB_E_OUTCOME_UNKNOWN = 0x80149a60u;
// A stop signal during the publish to %1: what it had begun is undone.
constexpr StatusCode PUB_E_PUBLISH_STOPPED = 0x80149a61u;
// An interrupted replace of %1 undone: the package that was there is back, from %2.
constexpr StatusCode PUB_N_REPLACE_UNDONE = 0x00149a62u;
// A package an interrupted replace of %2 moved aside stays at %1 (%2 holds a later package).
constexpr StatusCode PUB_W_ASIDE_ORPHAN = 0x00149a63u;
// Another writer is replacing %1 right now.
constexpr StatusCode PUB_E_BEING_REPLACED = 0x80149a64u;
// A reader: %1 holds no package because a replace of it was interrupted; the old one is at %2.
constexpr StatusCode PUB_E_REPLACE_INTERRUPTED = 0x80149a65u;
// An update of %1, which writer %2 left incomplete.
constexpr StatusCode PUB_E_UPDATE_INCOMPLETE = 0x80149a66u;
// %1 is being written by another writer (%2) right now.
constexpr StatusCode PUB_E_BEING_WRITTEN = 0x80149a67u;
// Said once after a refusal by a lock: its holder may have stopped.
constexpr StatusCode PUB_N_LOCK_HOLDER = 0x00149a68u;
