// Name/value lists: "a b=1 c=(x, y) d='q r'" parsed into a chain of records in the session
// encoding. Records come from the caller's allocator (flags 6, freed size-less with flags 4);
// name and value texts with their length + 1 (flags 0).
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_objects.h"

struct NameValueItem {
    char* text;            // NUL-terminated, session encoding
    int32_t length;        // bytes, NUL not counted
    uint8_t quoteChar;     // '\'' or '"' that enclosed the value, else 0
    uint8_t reserved[3];
};
static_assert(sizeof(NameValueItem) == 16 && offsetof(NameValueItem, quoteChar) == 12);

struct NameValuePair {
    NameValuePair* next;
    char* name;            // NUL-terminated, session encoding
    int32_t nameLength;
    int32_t reserved;      // 0
    int32_t valueCount;    // 0 when the name has no value
    uint8_t groupChar;     // '(', '[' or '{' of a grouped value, else 0
    uint8_t reserved2[3];
    NameValueItem values[1];   // valueCount entries (room for one at least)
};
static_assert(sizeof(NameValuePair) == 48 && offsetof(NameValuePair, nameLength) == 16 &&
              offsetof(NameValuePair, valueCount) == 24 && offsetof(NameValuePair, groupChar) == 28 &&
              offsetof(NameValuePair, values) == 32);
using NameValueRecord = NameValuePair;

constexpr int64_t nameValueRecordSize(int32_t valueCount) {
    return static_cast<int64_t>(offsetof(NameValuePair, values)) +
           static_cast<int64_t>(sizeof(NameValueItem)) * (valueCount > 1 ? valueCount : 1);
}

// Flags of pubParseNameValueList.
constexpr uint32_t kNvInFront = 0x80000000u;     // new records in front, in reverse text order
constexpr uint32_t kNvKeepCase = 0x20000000u;    // keep the case of names (else upper-cased)
constexpr uint32_t kNvRawRest = 0x10000000u;     // first name takes the rest of the text as value
constexpr uint32_t kNvPlainBraces = 0x08000000u; // braces are ordinary characters
// Said by the readers of stored texts: records appended in text order, which is what a word
// without kNvInFront does anyway; the parser does not look at it.
constexpr uint32_t kNvAppended = 0x40000000u;
// The word the transports pass: appended, names kept as written.
constexpr uint32_t kNvCaseKept = kNvAppended | kNvKeepCase;

// encoding must be the session encoding id (else VX_E_NOT_SUPPORTED). On failure the chain is
// left as it was and the status is a real failure (never 0).
StatusCode pubParseNameValueList(NameValuePair** chain, int32_t encoding, const char* text, const int32_t* length,
                                 uint32_t flags, HostAllocator* allocator);
// Frees the chain from the given record on; null does nothing.
void pubFreeNameValueList(NameValuePair* chain, HostAllocator* allocator);
