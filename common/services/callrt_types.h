// Types of the call-routine host services: the argument record every call routine receives,
// the call context behind it, and the host scanner of the rewriting environment.
#pragma once
#include <cstddef>
#include "common/host_objects.h"
#include "common/services/core_types.h"

// The host's per-call context. Only the allocator and the session's slot table are read.
struct CallContext {
    uint8_t reserved[0x28];
    HostAllocator* allocator;   // +0x28
    void** sessionSlots;        // +0x30: the session's table of numbered slots
};
static_assert(offsetof(CallContext, allocator) == 0x28 && offsetof(CallContext, sessionSlots) == 0x30);

constexpr int32_t kSessionSlotCount = 64;
constexpr int32_t kCallRoutineSessionSlot = 37;

// Type flags of one argument.
constexpr uint64_t kArgNumeric = 0x1;
constexpr uint64_t kArgCharacter = 0x2;

struct CallArgumentSlot {
    uint64_t typeFlags;   // bit 0 numeric, bit 1 character
    void* value;          // double* or CharacterArgument*
};
static_assert(sizeof(CallArgumentSlot) == 16);

struct CharacterArgument {
    uint16_t capacity;
    uint16_t length;
    uint32_t unused;
    char* text;           // not NUL-terminated
};
static_assert(sizeof(CharacterArgument) == 16 && offsetof(CharacterArgument, length) == 2 &&
              offsetof(CharacterArgument, text) == 8);

// The argument record. The argument slots follow it: argument k (from 1) at +0x18 + 16k.
struct CallArguments {
    CallContext* context;   // +0x00
    uint8_t reserved[16];   // +0x08
    uint8_t environment;    // +0x18: '8', 'h' or 'x'
    uint8_t reserved2[7];
    int32_t count;          // +0x20
    int32_t reserved3;
};
static_assert(sizeof(CallArguments) == 0x28 && offsetof(CallArguments, environment) == 0x18 &&
              offsetof(CallArguments, count) == 0x20);

inline CallArgumentSlot* callArgument(CallArguments* args, int k) {
    return reinterpret_cast<CallArgumentSlot*>(reinterpret_cast<char*>(args) + 0x18 + 16 * k);
}

// Environment codes.
constexpr uint8_t kEnvBatch = '8';
constexpr uint8_t kEnvHost = 'h';
constexpr uint8_t kEnvRewrite = 'x';
