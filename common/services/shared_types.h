// Types used by the host services of the shared helpers: registry keys, event records,
// the HTTP wait object and the zlib extension's table.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_objects.h"

// --- registry (group 9) ---------------------------------------------------------------
struct HostRegistryKey;   // an open registry key (opaque)

// Roots of vxRegistryKeyOpen: the host's own registry, and the machine's file-class table
// (extension keys ".txt" with the value "Content Type").
constexpr int32_t kRegistryRootHost = 0;
constexpr int32_t kRegistryRootClasses = 1;
// Value types of vxRegistryValueGet.
constexpr int32_t kRegistryTypeInteger = 1;
constexpr int32_t kRegistryTypeBinary = 2;
constexpr int32_t kRegistryTypeText = 3;

// --- events (group 10) ----------------------------------------------------------------
// A host event record lives in the caller's memory; vxEventPost marks it posted with a
// completion code, vxEventWait waits until one of several records is posted, vxEventReset
// clears it. Waiting does not clear the mark: the waiter reads the code, then resets.
struct HostEventRecord {
    uint32_t magic;            // +0  set by vxEventCreate
    uint32_t attributes;       // +4
    StatusCode code;           // +8  completion code of the last post
    uint32_t posted;           // +12 1 once posted, 0 after a reset
    uint64_t reserved[2];      // +16
};
static_assert(sizeof(HostEventRecord) == 32 && offsetof(HostEventRecord, code) == 8 &&
              offsetof(HostEventRecord, posted) == 12);

struct EventAttributes {
    int32_t flags;             // 0
    int32_t reserved;          // 0
};

// Binding record: ties a host event object (HostKernel.createEvent, EventParams.binding)
// to an event record, so that posting the object posts the record.
struct EventBinding {
    uint32_t magic;            // set by vxEventBind
    uint32_t reserved;
    HostEventRecord* record;
    uint64_t reserved2;
};
static_assert(sizeof(EventBinding) == 24);

// vxEventWait(&index, mode, count, records): records is an array of count record pointers;
// index receives the first posted one. Waiting does not reset a record.
constexpr int32_t kEventWaitAny = 1;        // mode: return when any record is posted (the usual form)
constexpr int32_t kEventWaitAll = 2;        // mode: return when every record is posted
constexpr uint32_t kEventPollFailed = 0x80000000u; // vxEventPoll flag: the I/O behind the event failed

// --- HTTP wait object ------------------------------------------------------------------
// Handed to the HTTP extension with each request; the extension sleeps and waits through
// the two callbacks. The caller provides the 144 bytes; pubHttpWaitCreate fills them.
struct NVXHttpWaitCB;
using HttpWaitSleepFn = StatusCode (*)(NVXHttpWaitCB* self, int32_t milliseconds);
using HttpWaitEventFn = StatusCode (*)(NVXHttpWaitCB* self, HostEvent* event);
struct NVXHttpWaitCB {
    HttpWaitSleepFn sleep;             // 0x00
    HttpWaitEventFn wait;              // 0x08
    HostEvent* readEvent;              // 0x10 "NVXHttpWaitCB.readEvent"
    HostEvent* writeEvent;             // 0x18 "NVXHttpWaitCB.writEvent"
    EventBinding readBinding;          // 0x20
    HostEventRecord readRecord;        // 0x38
    EventBinding writeBinding;         // 0x58
    HostEventRecord writeRecord;       // 0x70
};
static_assert(sizeof(NVXHttpWaitCB) == 144);
static_assert(offsetof(NVXHttpWaitCB, readEvent) == 0x10 && offsetof(NVXHttpWaitCB, writeEvent) == 0x18 &&
              offsetof(NVXHttpWaitCB, readBinding) == 0x20 && offsetof(NVXHttpWaitCB, readRecord) == 0x38 &&
              offsetof(NVXHttpWaitCB, writeBinding) == 0x58 && offsetof(NVXHttpWaitCB, writeRecord) == 0x70);
static_assert(offsetof(NVXHttpWaitCB, readRecord) + offsetof(HostEventRecord, code) == 0x40 &&
              offsetof(NVXHttpWaitCB, readRecord) + offsetof(HostEventRecord, posted) == 0x44);

// --- zlib extension "vxezlib" -----------------------------------------------------------
// Loaded with HostKernel.loadExtension(u"vxezlib", 7, ...); slot 2 releases it.
struct ZlibExtension {
    void* reserved0;                                                                       // slot 0
    void* reserved1;                                                                       // slot 1
    void (*release)(ZlibExtension* self);                                                  // slot 2
    // slot 3: running CRC-32 (zlib's); crc32(self, 0, nullptr, 0) gives the start value
    uint32_t (*crc32)(ZlibExtension* self, uint32_t crc, const void* data, int64_t length);
};
static_assert(offsetof(ZlibExtension, release) == 16 && offsetof(ZlibExtension, crc32) == 24);
constexpr char16_t kZlibExtensionName[] = u"vxezlib";
