// siteput's option table: every option setOption takes and where its value goes.
#pragma once
#include <span>
#include "common/option_table.h"
#include "siteput/siteput_internal.h"

using SiteOptionRow = OptionRow<SiteDestination, SiteInstance>;

std::span<const SiteOptionRow> siteOptionRows();
