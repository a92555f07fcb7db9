// The publish context, entry acceptance and the put of one message.
#include "msgput/msgput_context.h"
#include <cstring>
#include "common/host_services.h"
#include "common/text_helpers.h"

namespace {

// Builds the reusable state of one publish call, decides which destinations take an entry, and
// puts finished messages on their queues. msgputContextCreate allocates one descriptor, one body
// buffer and a chain of message properties; msgputStartEntry then loads an entry's id, type and
// first sequence into them. msgputPutToDestinations stamps the sequence, walks the destination
// list and hands the buffer to msgputPutBody for each chosen destination. Since every put shares
// this one context, an entry must be started before its messages are put, and each put overwrites
// the descriptor of the one before.
constexpr int32_t kPropertySize = sizeof(MessageProperty);

// Returns a zeroed property with its own copy of the name, or null with nothing left allocated.
// The name is stored without a terminating zero, so nameLength is needed both to read it and to
// free it.
MessageProperty* newProperty(HostAllocator* a, const char* name, int32_t kind) {
    auto* p = static_cast<MessageProperty*>(pubAlloc(a, kPropertySize, kAllocZero));
    if (!p) return nullptr;
    const auto n = static_cast<int32_t>(std::strlen(name));
    auto* text = static_cast<char*>(pubAlloc(a, n, 0));
    if (!text) {
        pubFree(a, p, kPropertySize, 0);
        return nullptr;
    }
    std::memcpy(text, name, static_cast<size_t>(n));
    p->name = text;
    p->nameLength = n;
    p->kind = kind;
    return p;
}

// The caller passes the value's size, and 0 means that the property does not own its value. Only
// the property itself is freed; next is not followed.
void freeProperty(HostAllocator* a, MessageProperty* p, int32_t valueSize) {
    if (!p) return;
    if (p->name) pubFree(a, const_cast<char*>(p->name), p->nameLength, 0);
    if (p->value && valueSize > 0) pubFree(a, const_cast<uint8_t*>(p->value), valueSize, 0);
    pubFree(a, p, kPropertySize, 0);
}

// Kinds count from 1 while the flag array counts from 0, so kind 1 reads kindFlags[0]. A kind
// outside 1 to kEntryKindCount is never flagged, which also keeps the index within the array.
bool kindFlagged(const QueueDestination* d, int32_t kind) {
    return kind >= 1 && kind <= kEntryKindCount && d->head.kindFlags[kind - 1] != 0;
}

bool filterTakes(const QueueDestination* d, int32_t kind) {
    switch (d->head.filterMode) {
        case kFilterOnlyFlagged: return kindFlagged(d, kind);
        case kFilterAllButFlagged: return !kindFlagged(d, kind);
        default: return true;
    }
}

// Mode 1 takes only listed types and mode 2 takes only unlisted ones; other modes take everything.
// With an empty list, mode 1 therefore takes nothing and mode 2 takes everything. A list item of
// length 0 matches an entry without a MIME type.
bool mimeListTakes(const QueueDestination* d, const PublishEntry* e) {
    const int32_t mode = d->head.mimeTypeMode;
    if (mode != 1 && mode != 2) return true;
    bool listed = false;
    for (const DestinationListItem* i = d->head.mimeTypes; i && !listed; i = i->next)
        listed = i->length == e->mimeTypeLength &&
                 (i->length == 0 || vxMemCompare(i->text, e->mimeType, i->length) == 0);
    return mode == 1 ? listed : !listed;
}

bool isFile(const PublishEntry* e) { return e->kind == ENTRY_TEXT_FILE || e->kind == ENTRY_BINARY_FILE; }

}  // namespace

QueueDestination* msgputNextDestination(QueueDestination* d) { return static_cast<QueueDestination*>(d->head.next); }

bool msgputIsCsvDataSet(const PublishEntry* e) { return e->kind == ENTRY_DATASET && e->dataset.asCsv == 1; }

// For puts, a CSV data set is judged as a binary file; under the header rule it must pass the
// filter as a data set too. The MIME-type list is consulted only for text and binary files.
bool msgputAccepts(const QueueDestination* d, const PublishEntry* e, bool headerRule) {
    if (msgputIsCsvDataSet(e))
        return headerRule ? filterTakes(d, ENTRY_DATASET) && filterTakes(d, ENTRY_BINARY_FILE)
                          : filterTakes(d, ENTRY_BINARY_FILE);
    if (!filterTakes(d, e->kind)) return false;
    if (!isFile(e)) return true;
    if (!headerRule && d->head.filterMode == kFilterEveryKind) return true;
    return mimeListTakes(d, e);
}

bool msgputAnyAccepts(const QueueDestination* first, const PublishEntry* e) {
    for (auto* d = first; d; d = static_cast<const QueueDestination*>(d->head.next)) {
        if (msgputIsCsvDataSet(e) ? filterTakes(d, ENTRY_DATASET) : msgputAccepts(d, e, false)) return true;
    }
    return false;
}

void msgputCountParts(const PublishPackage* package, const QueueDestination* d, int32_t* parts, int32_t* entries) {
    *parts = 0;
    *entries = 0;
    for (const PublishEntry* e = package->firstEntry; e; e = e->next) {
        // Entries of unknown kind are left out of both counts.
        if (e->kind < 1 || e->kind > kEntryKindCount) continue;
        if (d && !msgputAccepts(d, e, true)) continue;
        ++*entries;
        // An HTML entry is one entry but several parts: with 2 bodies, 1 frameset and a frame path
        // but no contents or pages path, it adds 4 parts. Each other kind adds exactly one part.
        if (e->kind != ENTRY_HTML) {
            ++*parts;
            continue;
        }
        *parts += e->html.bodyCount + e->html.framesetCount + (e->html.frame.pathLength != 0) +
                  (e->html.contents.pathLength != 0) + (e->html.pages.pathLength != 0);
    }
}

StatusCode msgputContextCreate(HostAllocator* a, QueueDestination* first, HostSession* session,
                               QueuePublishContext** out) {
    *out = nullptr;
    auto* ctx = static_cast<QueuePublishContext*>(pubAlloc(a, sizeof(QueuePublishContext), kAllocZero));
    if (!ctx) return PUB_E_NOMEM;
    ctx->allocator = a;
    ctx->first = first;
    ctx->session = session;
    ctx->capacity = qmsg::kBodyCapacity;
    ctx->descriptor = static_cast<PutDescriptor*>(pubAlloc(a, sizeof(PutDescriptor), kAllocZero));
    ctx->buffer = static_cast<uint8_t*>(pubAlloc(a, ctx->capacity, kAllocZero));
    ctx->msgType = newProperty(a, "MSGTYPE", kQueuePropNumber);
    ctx->correlation = newProperty(a, "CORRELATIONID", kQueuePropBytes);
    ctx->persist = newProperty(a, "PERSIST", kQueuePropString);
    ctx->transaction = newProperty(a, "TRANSACTION", kQueuePropNumber);
    ctx->correlationValue = static_cast<uint8_t*>(pubAlloc(a, qmsg::kIdLength, kAllocZero));
    auto* yes = static_cast<uint8_t*>(pubAlloc(a, 3, 0));
    *out = ctx;
    // The context has already been handed out, so after this failure the caller can pass the
    // partly built context to msgputContextFree, which checks each pointer. The YES text does not
    // hang on the context yet and has to be freed here.
    if (!ctx->descriptor || !ctx->buffer || !ctx->msgType || !ctx->correlation || !ctx->persist || !ctx->transaction ||
        !ctx->correlationValue || !yes) {
        if (yes) pubFree(a, yes, 3, 0);
        return PUB_E_NOMEM;
    }
    ctx->descriptor->version = 5;
    std::memcpy(yes, "YES", 3);
    ctx->persist->value = yes;
    ctx->persist->valueLength = 3;
    ctx->correlation->value = ctx->correlationValue;
    ctx->correlation->valueLength = qmsg::kIdLength;
    // The fixed chain is MSGTYPE, CORRELATIONID, PERSIST. TRANSACTION stays out of it, because
    // msgputPutBody links it only for destinations that have a transaction.
    ctx->msgType->next = ctx->correlation;
    ctx->correlation->next = ctx->persist;
    return 0;
}

void msgputContextFree(QueuePublishContext* ctx) {
    if (!ctx) return;
    HostAllocator* a = ctx->allocator;
    // The CORRELATIONID value belongs to correlationValue and is freed once, through that pointer.
    if (ctx->correlation) ctx->correlation->value = nullptr;
    if (ctx->correlationValue) pubFree(a, ctx->correlationValue, qmsg::kIdLength, 0);
    freeProperty(a, ctx->msgType, 0);
    freeProperty(a, ctx->correlation, 0);
    freeProperty(a, ctx->persist, 3);
    freeProperty(a, ctx->transaction, 0);
    if (ctx->buffer) pubFree(a, ctx->buffer, ctx->capacity, 0);
    if (ctx->descriptor) pubFree(a, ctx->descriptor, sizeof(PutDescriptor), 0);
    pubFree(a, ctx, sizeof(QueuePublishContext), 0);
}

void msgputStartEntry(QueuePublishContext* ctx, const uint8_t* id20, int32_t msgType, int32_t sequence) {
    // Copies the full kIdLength bytes, so id20 must point to at least that many.
    std::memcpy(ctx->correlationValue, id20, qmsg::kIdLength);
    ctx->msgType->number = msgType;
    ctx->sequence = sequence;
}

StatusCode msgputPutBody(QueuePublishContext* ctx, QueueDestination* d, const uint8_t* body, int32_t length) {
    // A stop signal waits while the publish runs (msgputPublish): the next put ends it.
    if (vxStopPending()) return PUB_E_PUBLISH_STOPPED;
    ctx->descriptor->body = body;
    ctx->descriptor->bodyLength = length;
    // Finds the tail of the fixed chain, stopping before TRANSACTION should it still be linked.
    MessageProperty* last = ctx->msgType;
    while (last->next && last->next != ctx->transaction) last = last->next;
    if (d->transaction) {
        ctx->transaction->number = d->transaction;
        last->next = ctx->transaction;
    }
    StatusCode st = vxQueuePut(d->queue, ctx->descriptor, ctx->msgType);
    // Unlinks TRANSACTION again whether or not the put succeeded, so that the next destination
    // does not inherit it.
    last->next = nullptr;
    return st;
}

StatusCode msgputPutToDestinations(QueuePublishContext* ctx, const PublishEntry* entry, int32_t length,
                                   PutTarget target, const QueueDestination* only, int32_t archiveIndex) {
    // The sequence is stored once before the loop, so all destinations receive this message under
    // the same number. It advances even when no destination is chosen or a put fails.
    qmsg::setSequence(ctx->correlationValue, ctx->sequence);
    ++ctx->sequence;
    for (QueueDestination* d = ctx->first; d; d = msgputNextDestination(d)) {
        bool to = true;
        switch (target) {
            // A null entry stands for a message that is not subject to any filter and goes to
            // every destination.
            case PutTarget::Accepting: to = !entry || msgputAccepts(d, entry, false); break;
            case PutTarget::OnlyThis: to = d == only; break;
            case PutTarget::Every: to = true; break;
            case PutTarget::ArchiveSelect: to = d->archiveSelect == archiveIndex; break;
        }
        if (!to) continue;
        if (StatusCode st = msgputPutBody(ctx, d, ctx->buffer, length)) return st;
    }
    return 0;
}
