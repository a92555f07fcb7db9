// msgput's records: the instance, the queue destination, the CORRELATIONID option and the publish
// context that the package writer and the entry writers share.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_objects.h"
#include "common/services/queue_types.h"
#include "msgformat/queue_format.h"
#include "common/contract/publish_records.h"

struct CatalogTaskRecord;

struct MsgPutInstance {
    HostAllocator* allocator;
};

struct QueueDestination {
    DestinationHead head;
    HostAllocator* allocator;          // the instance allocator; the record and its texts go back to it
    char* queuePath;
    int32_t queuePathLength;
    int32_t queue;                     // open queue during a publish, else 0
    char* queueSystem;
    int32_t queueSystemLength;
    int32_t connection;
    int32_t transaction;
    int32_t archiveSelect;             // which of the host's two archive files goes here (1 or 0)
    int32_t ended;                     // the package's end message: 0 not put, 1 put, 2 sent unconfirmed
};
static_assert(offsetof(QueueDestination, allocator) == sizeof(DestinationHead));

struct CorrelationOption {
    char* value;
    int32_t length;
};

// One per publish call.
struct QueuePublishContext {
    HostAllocator* allocator;
    MessageProperty* msgType;          // the chain MSGTYPE -> CORRELATIONID -> PERSIST (-> TRANSACTION)
    MessageProperty* correlation;
    MessageProperty* persist;
    MessageProperty* transaction;
    PutDescriptor* descriptor;
    uint8_t* correlationValue;         // 20 bytes; bytes 16-19 the sequence
    int32_t sequence;                  // the next sequence number to store
    int32_t capacity;                  // the message buffer's size
    uint8_t* buffer;
    int32_t userCorrelation;           // 1: the CORRELATIONID option gave the package's base id
    QueueDestination* first;           // the destination chain
    HostSession* session;
    CatalogTaskRecord* catalogTask;    // the catalog access method's task record, from the first catalog on
};

QueueDestination* msgputNextDestination(QueueDestination* d);
