// Types of the host queue service (group 446): the records the queue transports exchange with it.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_objects.h"

// Property kinds of a MessageProperty.
constexpr int32_t kQueuePropNumber = 1;
constexpr int32_t kQueuePropString = 2;
constexpr int32_t kQueuePropBytes = 4;

// One message property, also a selector of a get. The caller sets next, name, kind and value; the
// service writes what the message holds into the returned part.
struct MessageProperty {
    MessageProperty* next;
    const char* name;
    int32_t nameLength;
    int32_t kind;                  // kQueuePropNumber, kQueuePropString, kQueuePropBytes
    union {
        double number;             // kind 1
        int32_t valueLength;       // kinds 2 and 4
    };
    const uint8_t* value;          // kinds 2 and 4
    int32_t conversionNeeded;      // OPTIONS "CONVERSION_REQ": the body is in another representation
    int32_t reserved44;
    union {
        double returnedNumber;     // MSGTYPE
        int32_t returnedLength;    // CORRELATIONID, MSGID
    };
    uint8_t returned[256];         // returned bytes; on "CONVERSION_REQ" the sender's three words
    uint64_t senderRepresentation; // on "CONVERSION_REQ"
};
static_assert(sizeof(MessageProperty) == 320 && offsetof(MessageProperty, name) == 8 &&
              offsetof(MessageProperty, nameLength) == 16 && offsetof(MessageProperty, kind) == 20 &&
              offsetof(MessageProperty, number) == 24 && offsetof(MessageProperty, value) == 32 &&
              offsetof(MessageProperty, conversionNeeded) == 40 && offsetof(MessageProperty, returnedNumber) == 48 &&
              offsetof(MessageProperty, returned) == 56 && offsetof(MessageProperty, senderRepresentation) == 312);

// The body of one put.
struct PutDescriptor {
    uint64_t reserved;             // 0
    int32_t version;               // 5
    int32_t pad12;
    int32_t bodyLength;
    int32_t pad20;
    const uint8_t* body;
};
static_assert(sizeof(PutDescriptor) == 32 && offsetof(PutDescriptor, version) == 8 &&
              offsetof(PutDescriptor, bodyLength) == 16 && offsetof(PutDescriptor, body) == 24);

// A message a get returned; released with vxQueueFreeMessage.
struct QueueMessage {
    void* owner;                   // the service's own block
    int64_t reserved;
    int32_t bodyLength;
    int32_t pad20;
    uint8_t* body;                 // null with "NOBODY"
};
static_assert(sizeof(QueueMessage) == 32 && offsetof(QueueMessage, bodyLength) == 16 &&
              offsetof(QueueMessage, body) == 24);

// Options of an open (zero-filled by the caller).
struct QueueOpenOptions {
    int64_t reserved;
    int32_t version;               // 2
    int32_t waitSeconds;           // how long a get waits for a message; 0 does not wait
    int64_t reserved16;
};
static_assert(sizeof(QueueOpenOptions) == 24 && offsetof(QueueOpenOptions, version) == 8 &&
              offsetof(QueueOpenOptions, waitSeconds) == 12);

// Close options: a put handle closed with kQueueCloseDiscard takes off what it put outside a
// transaction (a publish that failed).
constexpr int32_t kQueueCloseDiscard = 1;

// Open modes.
constexpr int32_t kQueueOpenPut = 1;
constexpr int32_t kQueueOpenRemove = 2;
constexpr int32_t kQueueOpenBrowse = 8;

// Queue attribute bits (second word of vxQueueInquire).
constexpr int32_t kQueueAttrTransactional = 0x8;
constexpr int32_t kQueueAttrConversion = 0x10;

// Results of a get.
constexpr int32_t kQueueGetMessage = 1;
constexpr int32_t kQueueGetNone = 3;
