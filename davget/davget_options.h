// davget's option table: every option setOption takes and where its value goes.
#pragma once
#include <span>
#include "common/option_table.h"
#include "webio/dav_records.h"

std::span<const OptionRow<DavOptions, DavgetInstance>> davgetOptionRows();
