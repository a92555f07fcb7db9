// How a failed request's HTTP status is shown in the messages of every transport.
#include "common/http_status_text.h"
#include <cstring>

std::string pubHttpStatusShown(HttpRequest* request, HostAllocator* allocator, int32_t httpStatus) {
    char* text = request && allocator ? request->statusText(request, allocator, httpStatus) : nullptr;
    if (!text) return std::to_string(httpStatus);
    std::string shown(text);
    allocator->free(allocator, text, static_cast<int64_t>(shown.size()) + 1, 0);
    return shown;
}
