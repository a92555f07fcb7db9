// The statuses of the SharePoint publishing transport are rows of the one status table
// (common/status_table.def), defined through common/status.h; this header stays for the code that
// includes it.
#pragma once
#include "common/status.h"
