// msgget's records: the instance, its package and entry records (the shared records first) and
// the helpers every operation uses to read an entry's messages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include "common/host_objects.h"
#include "common/host_services.h"
#include "common/services/core_types.h"
#include "common/services/queue_types.h"
#include "msgformat/body_converter.h"
#include "msgformat/queue_format.h"
#include "common/contract/retrieve_records.h"

struct MsgGetInstance {
    HostAllocator* allocator;
    HostSession* session;
    char* queueName;
    int32_t queueNameLength;
    int32_t queue;                  // open for browsing, 0 when not
    char* queueSystem;
    int32_t queueSystemLength;
    int32_t connection;             // 0: the service's default connection
    int32_t timeout;                // QUEUE_TIMEOUT in seconds, 0 when not set
    int32_t conversion;             // the queue says bodies may need conversion
};

// The option record the caller keeps between setOption and openPackage.
struct MsgGetCorrelation {
    char* value;
    int32_t length;
};

struct QueuePackage {
    PackageHandle common;
    int32_t nested;
    int32_t correlationKind;        // the kind the header was selected with (2 or 4)
    uint8_t packageId[qmsg::kIdLength];
    uint8_t correlation[qmsg::kMaxCorrelation];   // the header message's correlation id
    int32_t correlationLength;
    int32_t messageIdLength;
    uint8_t messageId[64];          // the header message's id (top level only)
    char* names;                    // the publishing destinations' names joined with ","
    int32_t namesLength;
    int32_t partCount;
    // A package sent as one archive: zipget's table and package over its temporary file.
    HostModule* zipModule;
    RetrieveOps zipOps;
    PackageHandle* zipPackage;
    char fileref[8];                // the temporary package file, blank when none
    // Bodies in another data representation: the top-level package owns the converter, its
    // nested packages point at it (ownsConverter 0).
    MsgConverter* converter;
    int32_t ownsConverter;
};
static_assert(offsetof(QueuePackage, nested) == sizeof(PackageHandle));

struct QueueEntry {
    PackageEntry common;
    uint8_t id[qmsg::kIdLength];    // the 16-byte id and the sequence field
    int32_t partCount;
    int32_t* partCodes;
    struct MgHtmlLayout* html;      // an HTML set's layout, once read (msgget_pieces.h)
};
static_assert(offsetof(QueueEntry, id) == sizeof(PackageEntry));

inline QueueEntry* asQueueEntry(PackageEntry* e) { return reinterpret_cast<QueueEntry*>(e); }
inline QueuePackage* asQueuePackage(PackageHandle* p) { return reinterpret_cast<QueuePackage*>(p); }

// A converter into the instance's session form, from the instance allocator.
inline StatusCode mgConverterCreate(MsgGetInstance* inst, const SenderForm& sender, MsgConverter** out) {
    return mgConverterCreate(inst->allocator, inst->session, sender, out);
}
// The converter of the package the entry belongs to; null when its bodies need none.
inline MsgConverter* mgConverterOf(const PackageEntry* entry) {
    return entry && entry->package ? asQueuePackage(entry->package)->converter : nullptr;
}

// Texts are kept NUL-terminated (length + 1 bytes); an empty text allocates nothing.
StatusCode mgCopyText(HostAllocator* a, std::string_view text, char** out, int32_t* outLength);
void mgFreeText(HostAllocator* a, char*& text, int32_t& length);

// A get that must return one message of the expected type: no message gives PUB_E_QUEUE_MSG_81B
// (PUB_E_QUEUE_MSG_81C for another result), another type PUB_E_QUEUE_MSG_TYPE.
StatusCode mgGet(int32_t queue, MessageProperty* chain, int32_t expectedType, QueueMessage** out);
inline std::span<const uint8_t> bodyOf(const QueueMessage* m) {
    return m && m->body ? std::span<const uint8_t>(m->body, static_cast<size_t>(m->bodyLength))
                        : std::span<const uint8_t>();
}

// One selector record of a get, its next link left as it is: a number, or a text or bytes value.
inline void mgNumberProperty(MessageProperty& p, const char* name, double number) {
    p.name = name;
    p.nameLength = static_cast<int32_t>(std::char_traits<char>::length(name));
    p.kind = kQueuePropNumber;
    p.number = number;
}
inline void mgValueProperty(MessageProperty& p, const char* name, int32_t kind, const void* value, int32_t length) {
    p.name = name;
    p.nameLength = static_cast<int32_t>(std::char_traits<char>::length(name));
    p.kind = kind;
    p.value = static_cast<const uint8_t*>(value);
    p.valueLength = length;
}

// Reads the messages of one entry by sequence through the browse handle.
class EntryMessages {
public:
    EntryMessages(MsgGetInstance* inst, const QueueEntry* entry, int32_t msgType);
    ~EntryMessages() { release(); }
    // Sequence 0: the number of data messages (and the observations for a binary data set),
    // converted when the package's sender wrote another representation.
    StatusCode count(qmsg::EntryCount& out, bool withObservations = false);
    // The converter of the entry's package; null when its bodies need none.
    MsgConverter* converter() const { return converter_; }
    // Sequence n; the message stays held until the next get or the end.
    StatusCode get(int32_t sequence, std::span<const uint8_t>& body);
    void release();

private:
    MsgGetInstance* inst_;
    int32_t type_;
    uint8_t id_[qmsg::kIdLength];
    int32_t version_;
    MsgConverter* converter_;
    QueueMessage* held_ = nullptr;
};

// A binary file's and a CSV text's data messages: the writer fills each before it starts the
// next, so those between the first and the last are all as long as the second, and the last is
// no longer. One that is not is a damaged entry (a message cut short), never a file short of bytes.
class EvenMessages {
public:
    StatusCode check(int32_t sequence, int32_t last, size_t length) {
        if (sequence < 2) return 0;
        if (sequence == 2) full_ = length;
        const bool even = sequence < last ? length == full_ : length <= full_;
        if (even) return 0;
        // The shorter one is the damaged one: this message, or the second that set the length.
        const bool second = length > full_;
        vxMsgArgsSet({insInt(second ? 2 : sequence), insInt(static_cast<int64_t>(second ? full_ : length))});
        return PUB_E_QUEUE_ENTRY_SHORT;
    }

private:
    size_t full_ = 0;
};

// The msgget package behind an archive package's record (zipget's), or null.
inline QueuePackage* archiveLink(PackageEntry* e) {
    return e && e->package && e->package->forward ? asQueuePackage(e->package->forward) : nullptr;
}
// Copies the archive of a package sent as one archive into a temporary package file and opens
// it through zipget; the zipget package comes back in out, linked to p.
StatusCode msggetOpenArchive(MsgGetInstance* inst, QueuePackage* p, PackageHandle** out);
void msggetReleaseArchive(MsgGetInstance* inst, QueuePackage* p);

void msggetFreeEntry(HostAllocator* a, PackageEntry* entry);
void msggetFreePackage(MsgGetInstance* inst, QueuePackage* p);
StatusCode msggetOpenNestedPackage(void* instance, PackageEntry* entry, PackageHandle** out);
