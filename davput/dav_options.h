// davput's option table: every option setOption takes, the level it belongs to and where its
// value goes.
#pragma once
#include <span>
#include "common/option_table.h"
#include "davput/davput_internal.h"

using DavOptionRow = OptionRow<DavDestination, DavPutInstance>;

std::span<const DavOptionRow> davOptionRows();

// What a destination of the chain takes from the option record: every request-wide option it
// does not hold itself.
void davSpreadOptions(const DavDestination& from, DavDestination& to);
