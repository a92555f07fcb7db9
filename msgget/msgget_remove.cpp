// Removing a package's messages from the queue (its nested packages too, and nothing else) and
// freeing package and entry records.
#include <cstring>
#include "common/host_services.h"
#include "common/name_value.h"
#include "common/text_helpers.h"
#include "msgget/msgget_pieces.h"
#include "msgget/msgget_records.h"
#include "common/status.h"

namespace {

// A removal selector: type, correlation id and options, and for the top header its message id.
struct Removal {
    MessageProperty type{}, correl{}, options{}, msgId{};
    uint8_t id[qmsg::kMaxCorrelation] = {};
    int32_t queue = 0;

    Removal() {
        type.name = "MSGTYPE";
        type.nameLength = 7;
        type.kind = kQueuePropNumber;
        mgValueProperty(correl, "CORRELATIONID", kQueuePropBytes, id, qmsg::kIdLength);
        options.name = "OPTIONS";
        options.nameLength = 7;
        options.kind = kQueuePropString;
        msgId.name = "MSGID";
        msgId.nameLength = 5;
        msgId.kind = kQueuePropBytes;
        type.next = &correl;
        correl.next = &options;
        noBody(true);
    }
    void noBody(bool yes) {
        const char* v = yes ? "POSITIONFIRST,NOBODY" : "POSITIONFIRST";
        options.value = reinterpret_cast<const uint8_t*>(v);
        options.valueLength = static_cast<int32_t>(std::strlen(v));
    }
    void select(double msgType, const uint8_t* bytes, int32_t n, int32_t kind = kQueuePropBytes) {
        type.number = msgType;
        std::memset(id, 0, sizeof id);
        std::memcpy(id, bytes, static_cast<size_t>(n));
        correl.kind = kind;
        correl.valueLength = n;
    }
    // One destructive get; found is false when no message matched. firstWord receives the count
    // a closing message holds, converted when the package's sender wrote another representation.
    StatusCode take(bool& found, int32_t* firstWord = nullptr, MsgConverter* c = nullptr, HostAllocator* a = nullptr) {
        found = false;
        int32_t result = 0, word = 0;
        QueueMessage* m = nullptr;
        StatusCode st = vxQueueGet(queue, &result, &word, &type, &m);
        if (st == 0 && result == kQueueGetMessage && m) {
            found = true;
            if (firstWord) {
                std::span<const uint8_t> body = bodyOf(m);
                ConvBuffer converted(a);
                qmsg::EntryCount n;
                *firstWord = (!c || mgConvertBody(c, mgconv::kOneCount, body, converted) == 0) &&
                                     qmsg::readEntryCount(body, false, 0, n) == 0
                                 ? n.messages
                                 : 0;
            }
        }
        if (m) vxQueueFreeMessage(m);
        return st;
    }
};

int32_t typeOfEntry(const QueueEntry* e) {
    // The count message carries the entry's first part type.
    if (e->partCount > 0 && e->partCodes) return e->partCodes[0];
    return 0;
}

StatusCode removeMessages(MsgGetInstance* inst, QueuePackage* p, bool top);

StatusCode removeEntry(Removal& r, QueueEntry* e, HostAllocator* a) {
    const int32_t type = typeOfEntry(e);
    if (type == qmsg::kHtmlMeta) {
        // An HTML set's pieces follow its layout message under their own types: select by id only.
        r.type.number = 0;
    } else {
        r.type.number = type;
    }
    uint8_t id[qmsg::kIdLength];
    std::memcpy(id, e->id, sizeof id);
    qmsg::setSequence(id, 0);
    r.select(r.type.number, id, qmsg::kIdLength);
    r.noBody(false);
    bool found = false;
    int32_t n = 0;
    StatusCode st = r.take(found, &n, mgConverterOf(&e->common), a);
    r.noBody(true);
    if (st || !found) return st;
    for (int32_t seq = 1; seq <= n; ++seq) {
        qmsg::setSequence(r.id, seq);
        st = r.take(found);
        if (st || !found) return st;
    }
    return 0;
}

// Takes the package's end message: whoever takes it owns the removal. A reader that finds it gone
// stops there (another reader took the package) and touches nothing else of it; a failed take
// stops it too. (A take whose answer was lost the service asks about again: taken, or an outcome
// it calls unknown.)
StatusCode claim(Removal& r, const QueuePackage* p) {
    r.select(qmsg::kPackageEnd, p->packageId, qmsg::kIdLength);
    bool found = false;
    if (StatusCode st = r.take(found)) return st;
    return found ? 0 : PUB_E_QUEUE_TAKEN;
}

// The owner's removal of the rest: every entry's messages, nested packages, the header last. A
// failure of one part does not stop the others; what stays, with the header, is left for `queue
// clean`. The package
// is taken whatever fails here: the status is the warning that says so, the failure its cause.
StatusCode removeOwned(MsgGetInstance* inst, Removal& r, QueuePackage* p, bool top) {
    bool incomplete = false;
    StatusCode firstFailure = 0;
    for (PackageEntry* e = p->common.entries; e; e = e->next) {
        StatusCode st = 0;
        if (e->kind == ENTRY_PACKAGE) {
            PackageHandle* nested = nullptr;
            st = msggetOpenNestedPackage(inst, e, &nested);
            if (st == 0) st = removeMessages(inst, asQueuePackage(nested), false);
        } else {
            st = removeEntry(r, asQueueEntry(e), inst->allocator);
        }
        if (st) {
            if (!firstFailure) vxStatusIssue(0, st);
            firstFailure = firstFailure ? firstFailure : st;
            incomplete = true;
        }
    }
    // The header last, by its correlation id (and its message id at the top): it is what clean
    // knows the package's other messages by, so it stays while any of them does.
    if (incomplete) return PUB_W_QUEUE_DELETE;
    r.select(top ? qmsg::kPackageHeader : qmsg::kNestedHeader, p->correlation, p->correlationLength,
             p->correlationKind ? p->correlationKind : kQueuePropBytes);
    if (top && p->messageIdLength > 0) {
        r.msgId.value = p->messageId;
        r.msgId.valueLength = p->messageIdLength;
        r.options.next = &r.msgId;
    }
    bool found = false;
    StatusCode result = r.take(found);
    if (result && !firstFailure) vxStatusIssue(0, result);
    if (result || incomplete || !found) result = PUB_W_QUEUE_DELETE;
    return result;
}

StatusCode removeMessages(MsgGetInstance* inst, QueuePackage* p, bool top) {
    Removal r;
    QueueOpenOptions o{};
    o.version = 2;
    StatusCode result = vxQueueOpen(&r.queue, inst->connection, inst->queueName, inst->queueNameLength,
                                    kQueueOpenRemove, &o);
    if (result == 0 && top) result = claim(r, p);
    if (result == 0) result = removeOwned(inst, r, p, top);
    if (r.queue) {
        if (StatusCode st = vxQueueClose(r.queue, 0)) {
            vxStatusIssue(0, st);
            if (!result) result = top ? PUB_W_QUEUE_DELETE : st;   // taken all the same
        }
    }
    msggetFreePackage(inst, p);
    return result;
}

}  // namespace

void msggetFreeEntry(HostAllocator* a, PackageEntry* entry) {
    QueueEntry* e = asQueueEntry(entry);
    PackageEntry& c = e->common;
    if (c.kind == ENTRY_TEXT_FILE || c.kind == ENTRY_BINARY_FILE)
        mgFreeText(a, c.area.file.storedName, c.area.file.storedNameLength);
    msggetFreePieces(a, entry);
    mgFreeText(a, c.name, c.nameLength);   // the stored name an entry operation kept
    if (c.nameValues) pubFreeNameValueList(static_cast<NameValuePair*>(c.nameValues), a);
    mgFreeText(a, c.description, c.descriptionLength);
    mgFreeText(a, c.nameValueText, c.nameValueLength);
    mgFreeText(a, c.mimeType, c.mimeTypeLength);
    if (e->partCodes) pubFree(a, e->partCodes, static_cast<int64_t>(e->partCount) * 4, 0);
    pubFree(a, e, sizeof(QueueEntry), 0);
}

void msggetFreePackage(MsgGetInstance* inst, QueuePackage* p) {
    if (!p) return;
    HostAllocator* a = inst->allocator;
    if (p->zipOps.instance || p->zipModule) msggetReleaseArchive(inst, p);
    PackageHandle& c = p->common;
    for (PackageEntry* e = c.entries; e;) {
        PackageEntry* next = e->next;
        msggetFreeEntry(a, e);
        e = next;
    }
    // Nested packages the call routines opened hang on their parent.
    for (PackageHandle* n = c.nestedPackages; n;) {
        PackageHandle* next = n->next;
        msggetFreePackage(inst, asQueuePackage(n));
        n = next;
    }
    mgFreeText(a, c.description, c.descriptionLength);
    mgFreeText(a, c.nameValueText, c.nameValueLength);
    mgFreeText(a, c.abstract, c.abstractLength);
    mgFreeText(a, p->names, p->namesLength);
    if (p->ownsConverter) mgConverterFree(a, p->converter);
    pubFree(a, p, sizeof(QueuePackage), 0);
}

StatusCode msggetDeletePackage(void* instance, PackageHandle* package, void* arg1, void* arg2) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !package) return VX_E_NULL_OBJECT;
    if (package->forward) {
        // zipget deletes its side first (its status is not used); then the queue's messages go.
        QueuePackage* q = asQueuePackage(package->forward);
        package->next = nullptr;
        q->zipOps.deletePackage(q->zipOps.instance, package, arg1, arg2);
        q->zipPackage = nullptr;
        return removeMessages(inst, q, true);
    }
    return removeMessages(inst, asQueuePackage(package), true);
}

StatusCode msggetClosePackage(void* instance, PackageHandle* package, void*, void*) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst) return VX_E_NULL_OBJECT;
    for (PackageHandle* p = package; p;) {
        PackageHandle* next = p->next;
        // An archive package's record is zipget's: its msgget package closes it.
        msggetFreePackage(inst, asQueuePackage(p->forward ? p->forward : p));
        p = next;
    }
    return 0;
}
