// Records the queue transports share with the host's catalog access method QCATLOAD (access
// name QCATL), which runs as a host task (vxTaskStart) and hands catalog transport bytes over
// one buffer at a time, in turns signalled by the records' events.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/services/data_types.h"
#include "common/services/shared_types.h"

constexpr char kCatalogMethodName[8] = {'Q', 'C', 'A', 'T', 'L', 'O', 'A', 'D'};
constexpr char kCatalogAccessName[8] = {'Q', 'C', 'A', 'T', 'L', ' ', ' ', ' '};

// The export request of one catalog: the layout the host's transport export reads.
using CatalogRequestBlock = TransportExportRequest;

// Export (publishing). The task writes the catalog's transport bytes into the buffer from the
// write position on and hands the buffer over when it is full; with the last buffer it sets
// kCatalogLastBuffer. The publisher sets kCatalogExportRequest for each catalog.
struct CatalogTaskRecord {
    HostTask* task;                        // 0   set by vxTaskStart, null while no task runs
    int32_t optionWord;                    // 8   the entry's catalog option word
    int32_t reserved12;
    CatalogRequestBlock* request;          // 16  the catalog to export
    uint8_t reserved24[8];
    uint8_t* writePosition;                // 32  advanced by the task
    uint8_t* buffer;                       // 40  the publisher's message buffer
    int32_t capacity;                      // 48
    int32_t reserved52;
    HostEventRecord started;               // 56  task -> publisher
    HostEventRecord bufferFree;            // 88  publisher -> task: write (again) from the position
    HostEventRecord bufferFilled;          // 120 task -> publisher
    HostEventRecord finish;                // 152 publisher -> task: end
    HostEventRecord ended;                 // 184 task -> publisher
    StatusCode errorStatus;                // 216 set by either side
    int32_t flags;                         // 220
};
static_assert(sizeof(CatalogTaskRecord) == 224 && offsetof(CatalogTaskRecord, optionWord) == 8 &&
              offsetof(CatalogTaskRecord, request) == 16 && offsetof(CatalogTaskRecord, writePosition) == 32 &&
              offsetof(CatalogTaskRecord, buffer) == 40 && offsetof(CatalogTaskRecord, capacity) == 48 &&
              offsetof(CatalogTaskRecord, started) == 56 && offsetof(CatalogTaskRecord, bufferFree) == 88 &&
              offsetof(CatalogTaskRecord, bufferFilled) == 120 && offsetof(CatalogTaskRecord, finish) == 152 &&
              offsetof(CatalogTaskRecord, ended) == 184 && offsetof(CatalogTaskRecord, errorStatus) == 216 &&
              offsetof(CatalogTaskRecord, flags) == 220);
constexpr int32_t kCatalogExportRequest = 1;
constexpr int32_t kCatalogLastBuffer = 4;

// Import (retrieval): where the catalog goes.
struct CatalogImportRequest {
    char library[8];                       // 0   the target library
    uint16_t nameLength;                   // 8
    char name[32];                         // 10
    char blanks[8];                        // 42  eight blanks
    uint8_t reserved50[46];
    int32_t memberKind;                    // 96  2: a catalog
    uint8_t reserved100[332];
};
static_assert(sizeof(CatalogImportRequest) == 432 && offsetof(CatalogImportRequest, nameLength) == 8 &&
              offsetof(CatalogImportRequest, name) == 10 && offsetof(CatalogImportRequest, blanks) == 42 &&
              offsetof(CatalogImportRequest, memberKind) == 96);

// The import feed: the retriever offers the transport bytes of one message at a time (position
// to body + length); the task takes them all before it signals data taken. A null position is
// the end of the data. A status set by either side ends the import, and nothing is imported.
struct CatalogFeed {
    HostTask* task;                        // 0   set by vxTaskStart
    uint8_t reserved8[16];
    CatalogImportRequest* request;         // 24
    const uint8_t* position;               // 32  next byte to take; null: no more data
    const uint8_t* body;                   // 40  the current message body
    int32_t length;                        // 48  its length
    int32_t reserved52;
    HostEventRecord ready;                 // 56  task -> retriever
    HostEventRecord offered;               // 88  retriever -> task
    HostEventRecord taken;                 // 120 task -> retriever
    HostEventRecord reset;                 // 152 reset by the retriever at the start and after the end
    HostEventRecord finished;              // 184 task -> retriever
    StatusCode status;                     // 216 the first failure, set by either side
    uint8_t flags;                         // 220
    uint8_t reserved221[3];
};
static_assert(sizeof(CatalogFeed) == 224 && offsetof(CatalogFeed, request) == 24 &&
              offsetof(CatalogFeed, position) == 32 && offsetof(CatalogFeed, body) == 40 &&
              offsetof(CatalogFeed, length) == 48 && offsetof(CatalogFeed, ready) == 56 &&
              offsetof(CatalogFeed, offered) == 88 && offsetof(CatalogFeed, taken) == 120 &&
              offsetof(CatalogFeed, reset) == 152 && offsetof(CatalogFeed, finished) == 184 &&
              offsetof(CatalogFeed, status) == 216 && offsetof(CatalogFeed, flags) == 220);
constexpr uint8_t kCatalogFeedImport = 2;     // set by the retriever before it feeds
constexpr uint8_t kCatalogFeedLast = 4;       // set by the task: one more round, then stop
