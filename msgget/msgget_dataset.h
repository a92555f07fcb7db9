// Data sets sent in binary sections: the load of a new data set from the section messages of one
// entry, wherever the messages come from (the queue, or a test's list).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include "common/host_objects.h"
#include "common/contract/retrieve_records.h"

struct MsgConverter;

struct SectionLoadRequest {
    HostSession* session;
    HostAllocator* allocator;
    const PackageEntry* entry;     // its version and data set options
    MsgConverter* converter;       // null: bodies in this session's form
    const char* libref8;
    int32_t nameLength;            // 0: the name the messages carry
    const char* name;
    int32_t messages;              // N of the count message
    int64_t observations;          // the observation count of the count message
    std::string* madeName;         // receives the name taken from the messages; may be null
};

// Hands out the body of section message `sequence` (1..N); it stays valid until the next call.
using SectionBodyFn = StatusCode (*)(void* source, int32_t sequence, std::span<const uint8_t>& body);

// Creates the data set from messages 1..N. A load that fails, or whose messages end before the
// announced variables, rows, indexes or constraints, leaves no data set behind.
StatusCode mgLoadDataSetSections(const SectionLoadRequest& request, SectionBodyFn next, void* source);
