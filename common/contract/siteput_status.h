// The statuses of the SharePoint publishing transport are rows of the one status table
// (common/status_table.def), defined through common/status.h; this header stays for the code that
// includes it.
#pragma once
#include "archive/archive_state.h"   // PUB_E_BAD_URL_SCHEME
#include "common/status.h"
