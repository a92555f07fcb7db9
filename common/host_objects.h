// Host objects as the modules see them: plain records and tables of functions that take
// the object as their first argument. The host layer fills them; modules only call them.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/status.h"

struct HostAllocator;
struct HostKernel;
struct Journal;
struct MemPool;
struct HostEvent;
struct HostList;
struct HostExtension;
struct EncodingService;

// One insertion value of a message or journal line (typed, never C varargs).
enum class InsertionKind : uint32_t { text = 1, wideText = 2, integer = 3 };
struct Insertion {
    InsertionKind kind;
    uint32_t reserved;
    const void* data;   // text: bytes in the session encoding; wideText: UTF-16 units
    int64_t length;     // bytes or units
    int64_t value;      // integer
};
static_assert(sizeof(Insertion) == 32 && offsetof(Insertion, data) == 8 &&
              offsetof(Insertion, length) == 16 && offsetof(Insertion, value) == 24);

inline Insertion insText(const char* t, int64_t n) { return {InsertionKind::text, 0, t, n, 0}; }
inline Insertion insWide(const char16_t* t, int64_t n) { return {InsertionKind::wideText, 0, t, n, 0}; }
inline Insertion insInt(int64_t v) { return {InsertionKind::integer, 0, nullptr, 0, v}; }

// Allocation flags the modules pass.
constexpr uint32_t kAllocZero = 0x2;        // zero-filled block
constexpr uint32_t kAllocSizeless = 0x4;    // free: size not known (size 0 passed)

struct HostAllocator {
    void* (*alloc)(HostAllocator* self, int64_t size, uint32_t flags);                    // slot 0
    void (*free)(HostAllocator* self, void* block, int64_t size, uint32_t flags);         // slot 1
};
static_assert(sizeof(HostAllocator) == 16);

struct MemPool {
    void (*destroy)(MemPool* self);                                                       // slot 0
    void* (*alloc)(MemPool* self, int64_t size, uint32_t flags);                          // slot 1
    void (*free)(MemPool* self, void* block);                                             // slot 2
    void* (*realloc)(MemPool* self, void* block, int64_t newSize, uint32_t flags);        // slot 3
};
static_assert(sizeof(MemPool) == 32);

constexpr uint32_t kJournalStamp = 0x66666666u;
struct Journal {
    StatusCode (*log)(Journal* self, int32_t severity, StatusCode status, const Insertion* ins,
                      int32_t count);                                                      // slot 0
    StatusCode (*lastStatus)(Journal* self, StatusCode* out);                             // slot 1
    void (*release)(Journal* self);                                                       // slot 2
    uint32_t stamp;                                                                       // 0x66666666 when live
    uint32_t reserved;
};
static_assert(offsetof(Journal, release) == 16 && offsetof(Journal, stamp) == 24);

struct PoolAttributes {
    int32_t kind;          // 0 private, 1 shared by the module's instances
    int32_t reserved;
    Journal* journal;
    const char* name;
};
static_assert(sizeof(PoolAttributes) == 24);

struct EventParams {
    int64_t manualReset;
    void* binding;         // event binding record (vxEventBind)
    int64_t initialState;
    int64_t reserved;
};
static_assert(sizeof(EventParams) == 32);

struct HostEvent {
    StatusCode (*post)(HostEvent* self);                                                  // slot 0
    StatusCode (*wait)(HostEvent* self, int64_t timeoutMs);                               // slot 1
    void (*release)(HostEvent* self);                                                     // slot 2
    StatusCode (*reset)(HostEvent* self);                                                 // slot 3
};

// Generic extension object: every extension table starts this way (slot 2 releases).
struct HostExtension {
    void* slot0;
    void* slot1;
    void (*release)(HostExtension* self);
};

struct HostList {
    StatusCode (*configure)(HostList* self, int64_t a, int64_t b);                        // slot 0
    StatusCode (*append)(HostList* self, void* item, int64_t* outHandle);                 // slot 1
    void (*release)(HostList* self);                                                      // slot 2
    StatusCode (*remove)(HostList* self, int64_t handle, void** outItem);                 // slot 3
    StatusCode (*first)(HostList* self, int64_t* cursor, void** outItem);                 // slot 4: walk in insertion order
    StatusCode (*next)(HostList* self, int64_t* cursor, void** outItem);                  // slot 5
    int64_t (*count)(HostList* self);                                                     // slot 6
};

struct EncodingInfo {
    int32_t id;
    int32_t maxCharSize;     // most bytes one character takes
    int32_t multiByte;       // multi-byte kind, 0 single-byte
    int32_t reserved;
    const char16_t* name;    // IANA-style name, UTF-16
    int64_t nameLength;
};

struct TextConverter;
struct TextConverter {
    // Converts; 0 on success, VX_E_BUFFER_SMALL when the destination is too small
    // (nothing is consumed then), VX_E_BAD_CHAR / VX_E_PARTIAL_CHAR on bad input.
    StatusCode (*convert)(TextConverter* self, const void* src, int64_t srcBytes, void* dst,
                          int64_t dstBytes, int64_t* outBytes, int64_t* consumedBytes);      // slot 0
    StatusCode (*reset)(TextConverter* self);                                              // slot 1
    void (*release)(TextConverter* self);                                                  // slot 2
    int32_t sourceId;
    int32_t targetId;
};

struct EncodingService {
    char16_t (*mapCase)(EncodingService* self, char16_t unit, int32_t upper);              // slot 0
    StatusCode (*findEncoding)(EncodingService* self, const char16_t* name, int64_t units,
                               int32_t* outId);                                            // slot 1
    void (*release)(EncodingService* self);                                                // slot 2
    StatusCode (*encodingInfo)(EncodingService* self, int32_t id, EncodingInfo* out);      // slot 3
    StatusCode (*openConverter)(EncodingService* self, int32_t sourceId, int32_t targetId,
                                int32_t flags, Journal* journal, TextConverter** out);      // slot 4
    StatusCode (*openDecoder)(EncodingService* self, int32_t sourceId, TextConverter** out);// slot 5: to UTF-16
    StatusCode (*openEncoder)(EncodingService* self, int32_t targetId, TextConverter** out);// slot 6: from UTF-16
    void* reserved7;
    void* reserved8;
    void* reserved9;
    // slot 10: bytes a text of `chars` characters of `maxCharSize` takes in `targetId`
    int64_t (*convertedLength)(EncodingService* self, const void* text, int64_t chars,
                               int32_t maxCharSize, int32_t targetId);
};
static_assert(offsetof(EncodingService, convertedLength) == 80);

constexpr int32_t kEncodingUtf8 = 20;
// Texts in this encoding go to libraries that read UTF-8 as they are (0: none given, UTF-8).
constexpr bool isUtf8Encoding(int32_t encoding) { return encoding == 0 || encoding == kEncodingUtf8; }
constexpr int32_t kEncodingLatin1 = 29;
constexpr int32_t kEncodingUtf16 = 1200;   // our id for UTF-16 (host byte order)

struct HostKernel {
    StatusCode (*createEvent)(HostKernel* self, const EventParams* params, int64_t flags,
                              const char* name, HostEvent** out);                          // slot 0
    StatusCode (*createPool)(HostKernel* self, const PoolAttributes* attrs, MemPool** out);// slot 1
    StatusCode (*createList)(HostKernel* self, const int64_t attrs[7], Journal* journal,
                             const char* name, HostList** out);                            // slot 2
    StatusCode (*loadExtension)(HostKernel* self, const char16_t* name, int64_t units,
                                Journal* journal, HostExtension** out);                    // slot 3
    StatusCode (*querySystemInfo)(HostKernel* self, int64_t what, void* record,
                                  int64_t flags);                                           // slot 4
    EncodingService* encoding;     // null when the host has none
    Journal* journalParent;        // trace target
};

struct EncodingProperties {
    int32_t encodingId;
    uint8_t multiByte;       // non-zero: multi-byte session encoding (kind 1..4)
    uint8_t reserved[3];
};

struct SessionLocale {
    int32_t sessionEncoding;        // encoding id of texts in the session
    int32_t secondEncoding;         // encoding of UTF-16 names given to the encoding service
    TextConverter* toUtf16;         // session encoding -> UTF-16
    TextConverter* fromUtf16;       // UTF-16 -> session encoding
    TextConverter* toRequestBody;   // session encoding -> UTF-8 request bodies
    // UTF-8 HTTP response bodies -> session text, piece by piece: a character split across two
    // pieces is carried to the next call (which may pass no consumed-length pointer); reset
    // drops a carried part. Room too small: VX_E_BUFFER_SMALL, nothing taken.
    TextConverter* fromResponseBody;
};

struct ProcessContext {
    EncodingProperties* encodingProperties;  // +0
    uint8_t reserved[0x88];
    void* rvbindTable;                       // +0x90, reserved for the binder
    uint8_t reserved2[0x68];
};
static_assert(offsetof(ProcessContext, rvbindTable) == 0x90 && sizeof(ProcessContext) == 0x100);

struct HostTask;     // opaque host task
struct HostSession;  // opaque host session

constexpr int kHostGroupCount = 512;

struct HostControlBlock {
    uint64_t magic;                          // 0
    HostAllocator* hostAllocator;            // 8
    HostAllocator* requestAllocator;         // 16
    HostAllocator* bufferAllocator;          // 24
    HostKernel* kernel;                      // 32
    ProcessContext* processContext;          // 40
    SessionLocale* locale;                   // 48
    HostTask** currentTaskSlot;              // 56: slot of the running task, may hold null
    HostTask* rootTask;                      // 64
    uint64_t reserved;                       // 72
    uint8_t caseFold[256];                   // 80
    void* const* groupTables[kHostGroupCount];   // 336
    uint8_t groupUsed[kHostGroupCount];          // 336 + 4096
};
static_assert(offsetof(HostControlBlock, caseFold) == 80);
static_assert(offsetof(HostControlBlock, groupTables) == 336);
static_assert(offsetof(HostControlBlock, groupUsed) == 336 + 8 * kHostGroupCount);

constexpr uint64_t kHostControlMagic = 0x51454c484f535431ull;  // "QELHOST1"
