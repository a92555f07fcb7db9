// How a failed request's HTTP status is shown in the messages of every transport.
#pragma once
#include <cstdint>
#include <string>
#include "common/services/net_types.h"

// The request's text for the status ("404 Not Found", with the server's reason); without the
// request's record, or when the text cannot be had, the status by its number.
std::string pubHttpStatusShown(HttpRequest* request, HostAllocator* allocator, int32_t httpStatus);
