// siteget's option table: every option setOption takes and where its value goes.
#pragma once
#include <span>
#include "common/option_table.h"
#include "siteget/siteget_records.h"

std::span<const OptionRow<SiteGetOptions, SiteGetInstance>> sitegetOptionRows();
