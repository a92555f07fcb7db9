// The statuses of the archive retrieval transport are rows of the one status table
// (common/status_table.def), defined through common/status.h; this header stays for the code that
// includes it.
#pragma once
#include "common/contract/archive_status.h"
#include "common/status.h"

// A data set is held by another holder.
constexpr bool statusLocked(StatusCode s) { return statusIs(s, VX_E_LOCKED); }
