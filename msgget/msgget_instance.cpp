// msgget's instance: the operation table, the queue location, the options and terminate; the
// text copies and the gets every operation shares.
#include <cstring>
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/text_helpers.h"
#include "common/url.h"
#include "msgget/msgget_records.h"
#include "common/status.h"
#include "msgformat/queue_url.h"
#include "msgformat/dataset_sections.h"

// Declared here so that msggetInstantiate can put them in the table. Parameter types must match
// the definitions exactly, since a differing one would declare a separate overload that fails to
// link.
StatusCode msggetOpenPackage(void* instance, void* location, void* options, PackageHandle** out);
StatusCode msggetRetrieveDataSetEntry(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                      const char* name);
StatusCode msggetRetrieveFile(void* instance, PackageEntry* entry, int32_t targetLength, const char* target,
                              int32_t targetKind);
StatusCode msggetRetrieveDataSet(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name);
StatusCode msggetRetrieveReference(void* instance, PackageEntry* entry, uint32_t* outKind, char** outText);
StatusCode msggetOpenEntryReader(void*, PackageEntry* entry, EntryReaderOps* ops, void** outReader);
StatusCode msggetRetrieveMember(void*, PackageEntry* entry, const char* libref8, int32_t nameLength, const char* name);
StatusCode msggetRetrieveCatalog(void*, PackageEntry* entry, const char* libref8, int32_t nameLength, const char* name);
StatusCode msggetRetrieveViewer(void*, PackageEntry* entry, EntryReaderOps* ops, int32_t targetLength,
                                const char* target, int32_t targetKind, void** outReader);
StatusCode msggetDeletePackage(void* instance, PackageHandle* package, void*, void*);
StatusCode msggetClosePackage(void* instance, PackageHandle* package, void*, void*);

namespace {


// Returns a view into the same text, so it lasts no longer than that text; a text of blanks and
// tabs only comes back empty.
std::string_view trimmed(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

// Takes the slot rather than the record so that it can be cleared too; a null or empty slot is
// left alone.
void freeCorrelation(HostAllocator* a, void** slot) {
    auto* c = slot ? static_cast<MsgGetCorrelation*>(*slot) : nullptr;
    if (!c) return;
    mgFreeText(a, c->value, c->length);
    pubFree(a, c, sizeof(MsgGetCorrelation), 0);
    *slot = nullptr;
}

// Sets the queue system and name, replacing an earlier location. An empty text is refused before
// the old location is freed; past that point the old one is gone, whatever the result.
StatusCode openLocation(void* instance, void**, const char* text, int32_t length) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst) return VX_E_NULL_OBJECT;
    if (length < 1 || !text) return PUB_E_NO_QUEUE;
    HostAllocator* a = inst->allocator;
    mgFreeText(a, inst->queueName, inst->queueNameLength);
    mgFreeText(a, inst->queueSystem, inst->queueSystemLength);
    std::string_view system, name;
    ParsedUrl* url = nullptr;
    // A failed parse is not yet an error: word stays null, as it does for a URL of some other
    // kind, and the text is split at its scheme instead.
    const StatusCode parsed = queueUrlParse(a, text, length, &url);
    const char* word = nullptr;
    if (parsed == 0)
        word = url->kind == kUrlMsmq ? "MSMQ" : url->kind == kUrlMqSeries ? "MQSERIES"
             : url->kind == kUrlMqSeriesC ? "MQSERIES-C" : nullptr;
    if (word) {
        system = word;
        name = std::string_view(url->queuePath.text ? url->queuePath.text : "",
                                static_cast<size_t>(std::max(url->queuePath.length, 0)));
    } else {
        PubUrl split = PubUrl::parse(std::string_view(text, static_cast<size_t>(length)));
        if (split.hasScheme) system = trimmed(split.scheme);
        name = trimmed(split.afterScheme());
    }
    StatusCode st = mgCopyText(a, system, &inst->queueSystem, &inst->queueSystemLength);
    if (st == 0) st = mgCopyText(a, name, &inst->queueName, &inst->queueNameLength);
    // Freed only after both copies, because name may point into the parsed URL.
    if (url) queueUrlFree(url);
    if (st) return PUB_E_NOMEM;
    // The parser's error counts only when the plain split found neither a system nor a name;
    // otherwise the split location stands.
    if (parsed != 0 && system.empty() && name.empty()) return parsed;
    return 0;
}

// The timeout is kept in the instance and the correlation id in the caller's slot, so ids in
// different slots do not affect each other. Names match without regard to case, and an unknown one
// gives VX_E_NOT_SUPPORTED.
StatusCode setOption(void* instance, void** slot, const char* name, int32_t nameLength, const char* value,
                     int32_t valueLength) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst) return VX_E_NULL_OBJECT;
    HostAllocator* a = inst->allocator;
    if (nameLength == 13 && pubEqualNoCase(name, nameLength, "QUEUE_TIMEOUT", 13)) {
        // Any whole number is handed on to the queue service, which waits a negative time as 0.
        int32_t used = 0, v = 0;
        // The timeout changes only after a successful read; a null, empty or unreadable value goes
        // on to the message below and leaves the old timeout.
        if (value && valueLength > 0 && vxIntegerRead(value, valueLength, 0, &used, &v) == 0) {
            inst->timeout = v;
            return 0;
        }
        // Only the bad value is refused: a correlation id set before stays, else a later open
        // would take (and a delete remove) every publisher's packages.
        constexpr std::string_view kTakes = "it takes a whole number of seconds (a negative one waits as 0)";
        vxMsgArgsSet({insText("QUEUE_TIMEOUT", 13),
                      insText(value ? value : "", value && valueLength > 0 ? valueLength : 0),
                      insText(kTakes.data(), static_cast<int64_t>(kTakes.size()))});
        return PUB_E_BAD_OPTION_VALUE;
    }
    if (nameLength == 13 && pubEqualNoCase(name, nameLength, "CORRELATIONID", 13)) {
        if (!slot) return VX_E_BAD_ARGUMENT;
        // Trailing blanks carry no meaning on either side (the publisher drops them too).
        while (value && valueLength > 0 && value[valueLength - 1] == ' ') --valueLength;
        // Tested after the blanks are dropped, so an id that is too long only by its trailing
        // blanks is accepted.
        if (valueLength > qmsg::kMaxCorrelation) return PUB_E_QUEUE_CORRELATION_LONG;
        auto* c = static_cast<MsgGetCorrelation*>(*slot);
        if (!c) {
            c = static_cast<MsgGetCorrelation*>(pubAlloc(a, sizeof(MsgGetCorrelation), kAllocZero));
            if (!c) return VX_E_NOMEM;
            *slot = c;
        }
        // The old text goes first, with its own length, because mgCopyText overwrites pointer and
        // length without freeing. An id of blanks only leaves a record with null text and length
        // 0.
        mgFreeText(a, c->value, c->length);
        if (mgCopyText(a, std::string_view(value ? value : "", static_cast<size_t>(std::max(valueLength, 0))), &c->value,
                       &c->length)) {
            // Removes the record as well, so the slot does not keep one whose text could not be
            // stored.
            freeCorrelation(a, slot);
            return VX_E_NOMEM;
        }
        return 0;
    }
    return VX_E_NOT_SUPPORTED;
}

// Closes the queue before the connection it was opened on. A failure is issued but does not stop
// the rest, and if both fail the disconnect's status is returned. The instance itself is freed, so
// the operation table must not be used after this.
StatusCode terminate(void* instance) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst) return VX_E_NULL_OBJECT;
    StatusCode result = 0;
    if (inst->queue) {
        if (StatusCode st = vxQueueClose(inst->queue, 0)) {
            vxStatusIssue(0, st);
            result = st;
        }
    }
    if (inst->connection) {
        if (StatusCode st = vxQueueDisconnect(inst->connection)) {
            vxStatusIssue(0, st);
            result = st;
        }
    }
    HostAllocator* a = inst->allocator;
    mgFreeText(a, inst->queueName, inst->queueNameLength);
    mgFreeText(a, inst->queueSystem, inst->queueSystemLength);
    pubFree(a, inst, sizeof(MsgGetInstance), 0);
    return result;
}

HostSession* sessionNow() { return vxTaskSession(vxCurrentTask()); }

}  // namespace

// An empty text succeeds with null and length 0, so users must take null as empty. Otherwise the
// copy has a terminator that the length leaves out: "abc" takes 4 bytes and reports 3. Any text
// already in *out must have been freed by the caller.
StatusCode mgCopyText(HostAllocator* a, std::string_view text, char** out, int32_t* outLength) {
    *out = nullptr;
    *outLength = 0;
    if (text.empty()) return 0;
    auto* t = static_cast<char*>(pubAlloc(a, static_cast<int64_t>(text.size()) + 1, 0));
    if (!t) return PUB_E_NOMEM;
    std::memcpy(t, text.data(), text.size());
    t[text.size()] = '\0';
    *out = t;
    *outLength = static_cast<int32_t>(text.size());
    return 0;
}

// Gives back length + 1 bytes, matching mgCopyText, so the length must not be altered while the
// text is held. Clearing both makes a second call harmless.
void mgFreeText(HostAllocator* a, char*& text, int32_t& length) {
    if (text) pubFree(a, text, static_cast<int64_t>(length) + 1, 0);
    text = nullptr;
    length = 0;
}

// The caller owns the message only when the result is 0; on every other path it is freed here and
// *out stays null. The chain's first property must be the message type, as its returned number is
// compared with expectedType; 0 accepts any type.
StatusCode mgGet(int32_t queue, MessageProperty* chain, int32_t expectedType, QueueMessage** out) {
    *out = nullptr;
    int32_t result = 0, word = 0;
    QueueMessage* m = nullptr;
    if (StatusCode st = vxQueueGet(queue, &result, &word, chain, &m)) {
        if (m) vxQueueFreeMessage(m);
        return st;
    }
    // A status of 0 does not yet mean that a message came; result tells. No message gives 81B, and
    // any other outcome, even a message result with a null pointer, gives 81C.
    if (result != kQueueGetMessage || !m) {
        if (m) vxQueueFreeMessage(m);
        return result == kQueueGetNone ? PUB_E_QUEUE_MSG_81B : PUB_E_QUEUE_MSG_81C;
    }
    if (expectedType && static_cast<int32_t>(chain->returnedNumber) != expectedType) {
        vxQueueFreeMessage(m);
        return PUB_E_QUEUE_MSG_TYPE;
    }
    *out = m;
    return 0;
}

// The entry's id is copied, so get can build each message's id without going back to the entry.
EntryMessages::EntryMessages(MsgGetInstance* inst, const QueueEntry* entry, int32_t msgType)
    : inst_(inst), type_(msgType), version_(entry->common.version), converter_(mgConverterOf(&entry->common)) {
    std::memcpy(id_, entry->id, sizeof id_);
}

// Ends the life of any body handed out by get that still points into the message. The pointer is
// cleared so that repeated calls free nothing twice.
void EntryMessages::release() {
    if (held_) vxQueueFreeMessage(held_);
    held_ = nullptr;
}

// Fetches one message of the entry by its sequence number. Only one is held at a time, so a body
// from an earlier call must be finished with before the next.
StatusCode EntryMessages::get(int32_t sequence, std::span<const uint8_t>& body) {
    release();
    uint8_t id[qmsg::kIdLength];
    // setSequence writes into the id, so it works on a copy and id_ stays fit for the next call.
    std::memcpy(id, id_, sizeof id);
    qmsg::setSequence(id, sequence);
    MessageProperty type{}, correl{}, options{};
    mgNumberProperty(type, "MSGTYPE", type_);
    mgValueProperty(correl, "CORRELATIONID", kQueuePropBytes, id, qmsg::kIdLength);
    // Callers may go back to a lower sequence, as the HTML reader does when it changes piece, so
    // each get asks to search from the first position.
    mgValueProperty(options, "OPTIONS", kQueuePropString, "POSITIONFIRST", 13);
    // The type leads the chain because mgGet checks the type on the chain's head; the other two
    // follow it.
    type.next = &correl;
    correl.next = &options;
    StatusCode st = mgGet(inst_->queue, &type, type_, &held_);
    body = bodyOf(held_);
    return st;
}

// Reads the entry's counts from message 0 and releases that message on every path, so the caller
// can go straight on to get(1).
StatusCode EntryMessages::count(qmsg::EntryCount& out, bool withObservations) {
    std::span<const uint8_t> body;
    if (StatusCode st = get(0, body)) return st;
    ConvBuffer converted(inst_->allocator);
    if (converter_) {
        const bool wide = version_ >= qmsg::kDataSetVersionWide;
        // The program must suit the body's form: without observations there is one count, and with
        // them the entry's version decides between wide and narrow.
        const mgconv::Program& program =
            !withObservations ? mgconv::kOneCount : wide ? mgconv::kCountWide : mgconv::kCountNarrow;
        if (StatusCode st = mgConvertBody(converter_, program, body, converted)) {
            release();
            return st;
        }
    }
    // Parsed before the release, because without a converter the body still lies in the held
    // message.
    StatusCode st = qmsg::readEntryCount(body, withObservations, version_, out);
    release();
    return st;
}

// Creates the instance and fills the caller's operation table. The instance is allocated first, so
// a failed call leaves the table untouched; on success it lives until terminate.
StatusCode msggetInstantiate(HostAllocator* allocator, void* operations, void*, void*) {
    if (!allocator || !operations) return VX_E_BAD_ARGUMENT;
    auto* inst = static_cast<MsgGetInstance*>(pubAlloc(allocator, sizeof(MsgGetInstance), kAllocZero));
    if (!inst) return PUB_E_NOMEM;
    inst->allocator = allocator;
    inst->session = sessionNow();
    auto* ops = static_cast<RetrieveOps*>(operations);
    // Zeroed first, so operations not set below are null and a caller can tell that they are
    // absent.
    std::memset(ops, 0, sizeof(RetrieveOps));
    ops->instance = inst;
    ops->openLocation = openLocation;
    ops->setOption = setOption;
    ops->openPackage = msggetOpenPackage;
    ops->openNestedPackage = msggetOpenNestedPackage;
    ops->retrieveDataSet = msggetRetrieveDataSetEntry;
    ops->retrieveFile = msggetRetrieveFile;
    ops->retrieveReference = msggetRetrieveReference;
    ops->openEntryReader = msggetOpenEntryReader;
    ops->openEntryReaderAlt = msggetOpenEntryReader;
    ops->retrieveMember = msggetRetrieveMember;
    ops->retrieveCatalog = msggetRetrieveCatalog;
    ops->retrieveViewer = msggetRetrieveViewer;
    ops->deletePackage = msggetDeletePackage;
    ops->closePackage = msggetClosePackage;
    ops->terminate = terminate;
    return 0;
}
