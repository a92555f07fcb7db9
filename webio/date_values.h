// Creation and expiration dates stored as text: numbers, or date-times read with the DATETIME
// informat. The SharePoint retrieval transport reads its package columns with this too.
#pragma once
#include <string_view>
#include "common/host_objects.h"
#include "common/host_service_types.h"

// Reads `v` into `target` (a date-time only when `target` is still 0), the informat looked up
// once into `informat`; `bad` when the text is not a date.
StatusCode davgetDateValue(std::string_view v, bool numeric, double* target, int32_t* informat, StatusCode bad);
