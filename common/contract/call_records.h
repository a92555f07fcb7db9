// Records of the call-routine frame that the host reads: the routine table, the entry-point
// block and the per-session runtime record kept in slot 37.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include "common/host_service_types.h"

// One row of the routine table (host-fixed layout).
struct RoutineDescriptor {
    char name[24];          // NUL-padded
    uint16_t minArgs;
    uint16_t maxArgs;       // 0: no maximum
    uint32_t word42;        // 0x42
    uint32_t one;           // 1
    uint32_t kinds;         // one 3-bit code per argument, argument 1 lowest
};
static_assert(sizeof(RoutineDescriptor) == 40 && offsetof(RoutineDescriptor, minArgs) == 24 &&
              offsetof(RoutineDescriptor, maxArgs) == 26 && offsetof(RoutineDescriptor, word42) == 28 &&
              offsetof(RoutineDescriptor, one) == 32 && offsetof(RoutineDescriptor, kinds) == 36);

// Argument-kind codes.
constexpr uint32_t kKindNumericIn = 1;
constexpr uint32_t kKindCharIn = 2;
constexpr uint32_t kKindNumericOut = 5;
constexpr uint32_t kKindCharOut = 6;
constexpr uint32_t kKindAnyOut = 7;
constexpr int kKindCodeCount = 10;

constexpr uint32_t argumentKind(uint32_t kinds, int k) {   // k from 1
    return k >= 1 && k <= kKindCodeCount ? (kinds >> (3 * (k - 1))) & 7u : 0u;
}

struct RoutineTableBlock {
    int32_t count;
    int32_t reserved;
    const RoutineDescriptor* first;
};
static_assert(sizeof(RoutineTableBlock) == 16 && offsetof(RoutineTableBlock, first) == 8);

constexpr int kRoutineCount = 12;
using CallRoutine = int32_t (*)(CallArguments* args);

// Entry-point block: a null pointer, then the routines in table order.
struct EntryPointBlock {
    void* zero;
    CallRoutine routines[kRoutineCount];
};
static_assert(sizeof(EntryPointBlock) == 8 * (1 + kRoutineCount));

// Random-number generator record of the runtime record (created and reset, never drawn here).
constexpr int kMtWords = 624;
struct MtState {
    uint32_t words[kMtWords];
    uint32_t index;         // 625 after a reset
    uint32_t zero;
    uint32_t matrix;        // 0x9908b0df
};
struct GeneratorBlock {
    int32_t marker;         // 0x80000001
    int32_t reserved;
    double minusPi;
    double value;
    double reserved2;
};
static_assert(sizeof(GeneratorBlock) == 32);
struct RandomGenerator {
    GeneratorBlock* blocks[5];
    MtState* mt;
    int32_t one;
    int32_t zero;
    double (*draw)(RandomGenerator* self);
};
static_assert(offsetof(RandomGenerator, mt) == 40 && offsetof(RandomGenerator, draw) == 56);

// Status record: the last routine's status as text and return code.
constexpr int kStatusTextCapacity = 512;
struct CallStatusRecord {
    uint8_t reserved[16];
    char text[kStatusTextCapacity];
    int32_t textLength;
    int32_t returnCode;
};
static_assert(sizeof(CallStatusRecord) == 536 && offsetof(CallStatusRecord, text) == 16 &&
              offsetof(CallStatusRecord, textLength) == 528 && offsetof(CallStatusRecord, returnCode) == 532);

// Per-session runtime record, kept in slot 37 of the session's slot table.
struct CallRoutineSession {
    int32_t zero;
    int32_t reserved;
    RandomGenerator* generator;
    double minusPi;
    uint8_t* specialChars;       // 256 bytes; 1 for the characters of kSpecialChars
    double yearCutoff;
    char* workBuffer;            // 256 bytes
    char shortName[8];
    int32_t shortNameLength;
    int32_t reserved2;
    CallStatusRecord* status;
};
static_assert(sizeof(CallRoutineSession) == 72 && offsetof(CallRoutineSession, generator) == 8 &&
              offsetof(CallRoutineSession, minusPi) == 16 && offsetof(CallRoutineSession, specialChars) == 24 &&
              offsetof(CallRoutineSession, yearCutoff) == 32 && offsetof(CallRoutineSession, workBuffer) == 40 &&
              offsetof(CallRoutineSession, shortName) == 48 && offsetof(CallRoutineSession, shortNameLength) == 56 &&
              offsetof(CallRoutineSession, status) == 64);

constexpr std::string_view kSpecialChars{" .<(+&!$*);^-/,%|", 17};
constexpr uint32_t kRuntimeAllocFlags = 0x3006;
constexpr uint32_t kRuntimeSubAllocFlags = 0x2006;
constexpr int kWorkBufferSize = 256;

