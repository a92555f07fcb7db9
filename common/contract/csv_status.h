// Statuses of the CSV loader that turns a data set's CSV text back into a data set.
#pragma once
#include "common/host_service_types.h"

constexpr StatusCode PUB_E_CSV_QUOTING = 0x801498b8u;   // malformed quoting
constexpr StatusCode PUB_W_CSV_8B9 = 0x001498b9u;       // some character value was cut
constexpr StatusCode PUB_W_CSV_NOT_NUMBER = 0x001498bau; // a numeric column held text: stored as missing
