// The publish context: the one message buffer and property chain of a publish call, the rule by
// which a destination accepts an entry, and the put of one message to every accepting destination.
#pragma once
#include <cstdint>
#include "msgput/msgput_records.h"

// Which destinations a put goes to.
enum class PutTarget {
    Accepting,       // those that accept the entry (files: with their MIME-type list where it applies)
    OnlyThis,        // one destination (headers)
    Every,           // every destination (end message)
    ArchiveSelect,   // archive mode: those whose archiveSelect equals the index
};

StatusCode msgputContextCreate(HostAllocator* allocator, QueueDestination* first, HostSession* session,
                               QueuePublishContext** out);
void msgputContextFree(QueuePublishContext* ctx);

// The entry id into CORRELATIONID (zero-filled first), MSGTYPE, and the sequence to start with.
void msgputStartEntry(QueuePublishContext* ctx, const uint8_t* id20, int32_t msgType, int32_t sequence);

// Stores the sequence into CORRELATIONID and counts it up, then puts the buffer's first length bytes
// to the destinations the target names; the first failing put ends it.
StatusCode msgputPutToDestinations(QueuePublishContext* ctx, const PublishEntry* entry, int32_t length,
                                   PutTarget target = PutTarget::Accepting, const QueueDestination* only = nullptr,
                                   int32_t archiveIndex = 0);
// Puts a body that is not in the message buffer (headers) to one destination, sequence as stored.
StatusCode msgputPutBody(QueuePublishContext* ctx, QueueDestination* d, const uint8_t* body, int32_t length);

// Entry acceptance. headerRule: the MIME-type list applies whatever the filter mode (headers and
// counts); otherwise it applies only with filter mode 1 or 2 (the puts of files).
bool msgputAccepts(const QueueDestination* d, const PublishEntry* e, bool headerRule);
// Some destination takes the entry's messages.
bool msgputAnyAccepts(const QueueDestination* first, const PublishEntry* e);
// Counts what a destination's header lists (all entries when d is null).
void msgputCountParts(const PublishPackage* package, const QueueDestination* d, int32_t* parts, int32_t* entries);
// An entry is a data set written as CSV text.
bool msgputIsCsvDataSet(const PublishEntry* e);
