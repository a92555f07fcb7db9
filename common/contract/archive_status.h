// The statuses of the archive access library are rows of the one status table
// (common/status_table.def), defined through common/status.h; this header stays for the code that
// includes it.
#pragma once
#include "common/host_service_types.h"
