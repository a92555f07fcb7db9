// Library member images decoded as their body streams in: the member opened once its name and
// attribute block are there, each chunk written as it completes. A body that ends inside a
// unit is damage and the member is closed with discard.
#pragma once
#include <cstdint>
#include <string>
#include "common/host_service_types.h"

struct DavMemberSink {
    BodySink head;
    StatusCode kept = 0;
    char library[8] = {};           // upper-cased
    std::string memberName;         // at most 32 bytes
    int32_t textEncoding = 20;      // of the engine name in the attribute block
    HostMember* member = nullptr;
    // decoder
    int32_t state = 0;              // 0 kind, 1 name length, 2 head, 3 chunk count, 4 chunk
    int32_t kind = 0;
    int64_t needed = 4;
    std::string unit;               // bytes of the unit being collected
    DavMemberSink();
    // Closes the member: kept when the image was whole, discarded otherwise.
    StatusCode close(bool keep);
};
