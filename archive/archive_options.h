// The archive transports' option tables: the options publisher and retriever both take, and
// the publisher's own.
#pragma once
#include <span>
#include "archive/archive_state.h"
#include "common/option_table.h"

using ArcOptionRow = OptionRow<ArchiveState, HostAllocator*>;   // the context: the state's allocator

std::span<const ArcOptionRow> arcSharedOptionRows();
std::span<const ArcOptionRow> arcPublishOptionRows();
