// The schemes of a queue URL (SCHEME://MANAGER/QUEUE): the one list the queue URL parser reads
// (msgformat/queue_url.cpp) and the transport facts take for a queue location. Names compare
// without regard to case; `shortest` is the least length the parser takes of a whole URL.
#pragma once
#include <cstdint>
#include <string_view>

struct QueueScheme {
    std::string_view name;
    int32_t shortest;
};
// In the order of the parser's queue URL kinds (mqseries, mqseries-c, msmq).
inline constexpr QueueScheme kQueueSchemes[] = {{"mqseries", 12}, {"mqseries-c", 14}, {"msmq", 8}};
