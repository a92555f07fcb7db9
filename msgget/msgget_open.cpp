// Opening packages from a queue: the browse for package headers and the package and entry records
// built from them, and nested packages read from their own header messages.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include "common/hex_text.h"
#include "common/host_services.h"
#include "common/text_helpers.h"
#include "msgget/msgget_records.h"
#include "common/status.h"

namespace {

constexpr int32_t kQueueServiceId = 131518;
constexpr int kNestedLooked = 64;   // nested packages looked into, one inside the other, at most

bool isArchivePackage(const QueuePackage* p) {
    for (PackageEntry* e = p->common.entries; e; e = e->next) {
        const QueueEntry* q = reinterpret_cast<const QueueEntry*>(e);
        if (e->kind == 0 && q->partCount > 0 && q->partCodes[0] == qmsg::kArchive) return true;
    }
    return false;
}

double dateOf(const qmsg::DateParts& d, bool optional) {
    if (optional && d.year < 1) return 0;
    return vxDatetimeFromParts(vxDayNumberToDate(vxDayNumberFromYmd(d.year, d.month, d.day)), d.hour, d.minute,
                               d.seconds);
}

int32_t kindOfWire(int32_t wire) {
    if (wire >= 2 && wire <= 12) return wire - 1;
    if (wire == qmsg::kWireViewer) return ENTRY_VIEWER;
    return 0;
}

StatusCode buildEntry(HostAllocator* a, QueuePackage* p, const qmsg::HeaderEntry& h, PackageEntry*** tail) {
    auto* e = static_cast<QueueEntry*>(pubAlloc(a, sizeof(QueueEntry), kAllocZero));
    if (!e) return PUB_E_NOMEM;
    PackageEntry& c = e->common;
    c.package = &p->common;
    **tail = &c;
    *tail = &c.next;
    c.kind = kindOfWire(h.wireType);
    c.version = h.version;
    std::memcpy(e->id, h.id, sizeof e->id);
    if (mgCopyText(a, h.description, &c.description, &c.descriptionLength) ||
        mgCopyText(a, h.nameValue, &c.nameValueText, &c.nameValueLength) ||
        mgCopyText(a, h.mimeType, &c.mimeType, &c.mimeTypeLength))
        return PUB_E_NOMEM;
    if (!h.partCodes.empty()) {
        const auto n = static_cast<int64_t>(h.partCodes.size());
        e->partCodes = static_cast<int32_t*>(pubAlloc(a, n * 4, 0));
        if (!e->partCodes) return PUB_E_NOMEM;
        std::memcpy(e->partCodes, h.partCodes.data(), static_cast<size_t>(n) * 4);
        e->partCount = static_cast<int32_t>(n);
    }
    return 0;
}

// Fills a package record from its header message.
StatusCode buildPackage(HostAllocator* a, const qmsg::PackageHeader& h, QueuePackage* p) {
    PackageHandle& c = p->common;
    p->nested = h.nested ? 1 : 0;
    std::memcpy(p->packageId, h.packageId, sizeof p->packageId);
    c.formatVersion = h.version;
    c.expiration = dateOf(h.expiration, true);
    c.creation = dateOf(h.creation, false);
    p->partCount = h.partCount;
    if (mgCopyText(a, h.description, &c.description, &c.descriptionLength) ||
        mgCopyText(a, h.nameValue, &c.nameValueText, &c.nameValueLength) ||
        mgCopyText(a, h.abstract, &c.abstract, &c.abstractLength) || mgCopyText(a, h.names, &p->names, &p->namesLength))
        return PUB_E_NOMEM;
    PackageEntry** tail = &c.entries;
    for (const qmsg::HeaderEntry& e : h.entries) {
        if (StatusCode st = buildEntry(a, p, e, &tail)) return st;
        ++c.entryCount;
    }
    return 0;
}

// Reads a header body, converted first when its sender wrote another representation.
StatusCode readPackage(HostAllocator* a, MsgConverter* c, std::span<const uint8_t> body, bool nested, QueuePackage* p) {
    std::string converted;
    if (c) {
        if (StatusCode st = mgConvertHeader(c, a, body, nested, converted)) return st;
        body = {reinterpret_cast<const uint8_t*>(converted.data()), converted.size()};
    }
    qmsg::PackageHeader h;
    if (StatusCode st = qmsg::readHeader(body, nested, h)) return st;
    return buildPackage(a, h, p);
}

void keepReturned(QueuePackage* p, const MessageProperty& correl, int32_t kind, const MessageProperty* msgId) {
    p->correlationKind = kind;
    p->correlationLength = std::clamp<int32_t>(correl.returnedLength, 0, qmsg::kMaxCorrelation);
    std::memcpy(p->correlation, correl.returned, static_cast<size_t>(p->correlationLength));
    if (msgId) {
        p->messageIdLength = std::clamp<int32_t>(msgId->returnedLength, 0, static_cast<int32_t>(sizeof p->messageId));
        std::memcpy(p->messageId, msgId->returned, static_cast<size_t>(p->messageIdLength));
    }
}

// An id as a person finds it again in a queue listing: its text when printable, else hex.
std::string shownId(const uint8_t* id, int32_t length) {
    std::string_view bytes(reinterpret_cast<const char*>(id), static_cast<size_t>(std::max(length, 0)));
    while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    return pubShownBytes(bytes);
}

// A header that cannot be read: one package is left out, the browse goes on to the others.
bool damagedHeader(StatusCode st) { return st == PUB_E_QUEUE_MSG_BAD || st == PUB_E_PACKAGE_VERSION; }

void noteDamagedHeader(StatusCode why, const QueuePackage* p) {
    vxStatusIssue(0, why);
    const std::string correl = shownId(p->correlation, p->correlationLength);
    const std::string id = shownId(p->messageId, p->messageIdLength);
    vxMessageIssue(PUB_E_QUEUE_HEADER_DAMAGED, {insText(correl.data(), static_cast<int64_t>(correl.size())),
                                                insText(id.data(), static_cast<int64_t>(id.size()))});
}

// What a look for one message found: there and whole, gone, or there but damaged under its row
// (the store's status, naming the message, has been issued).
enum class Found { there, gone, damaged };

Found foundBy(StatusCode st) {
    if (st == VX_E_QUEUE_DAMAGED) vxStatusIssue(0, st);
    return st == 0 ? Found::there : st == VX_E_QUEUE_DAMAGED ? Found::damaged : Found::gone;
}
StatusCode lookFailed(StatusCode st) {
    return st == PUB_E_QUEUE_MSG_81B || st == PUB_E_QUEUE_MSG_81C || st == VX_E_QUEUE_DAMAGED ? 0 : st;
}

// Whether the message of this type (0: any) and 20-byte correlation id is on the queue. It is
// read with its body, which a store checks against the checksum kept with it: a package with a
// message damaged under its row is left out at the open, before any entry of it is written,
// instead of failing when its entry is read (and with it the retrieval of the packages after it).
StatusCode present(MsgGetInstance* inst, int32_t msgType, const uint8_t* id, Found& found) {
    MessageProperty type{}, correl{}, options{};
    mgNumberProperty(type, "MSGTYPE", msgType);   // 0 selects every type
    mgValueProperty(correl, "CORRELATIONID", kQueuePropBytes, id, qmsg::kIdLength);
    mgValueProperty(options, "OPTIONS", kQueuePropString, "POSITIONFIRST", 13);
    type.next = &correl;
    correl.next = &options;
    QueueMessage* m = nullptr;
    StatusCode st = mgGet(inst->queue, &type, msgType, &m);
    if (m) vxQueueFreeMessage(m);
    found = foundBy(st);
    return lookFailed(st);
}

// The number of data messages an entry's closing message (sequence 0) holds, when it is found
// there and whole. A count that cannot be read is the entry's own failure when it is retrieved: 0 here.
StatusCode closingCount(MsgGetInstance* inst, const QueueEntry* e, Found& found, int32_t& n) {
    uint8_t id[qmsg::kIdLength];
    std::memcpy(id, e->id, sizeof id);
    qmsg::setSequence(id, 0);
    MessageProperty type{}, correl{}, options{};
    mgNumberProperty(type, "MSGTYPE", 0);
    mgValueProperty(correl, "CORRELATIONID", kQueuePropBytes, id, qmsg::kIdLength);
    mgValueProperty(options, "OPTIONS", kQueuePropString, "POSITIONFIRST", 13);
    type.next = &correl;
    correl.next = &options;
    QueueMessage* m = nullptr;
    StatusCode st = mgGet(inst->queue, &type, 0, &m);
    found = foundBy(st);
    n = 0;
    if (found == Found::there && m) {
        std::span<const uint8_t> body = bodyOf(m);
        ConvBuffer converted(inst->allocator);
        MsgConverter* c = mgConverterOf(&e->common);
        qmsg::EntryCount count;
        if ((!c || mgConvertBody(c, mgconv::kOneCount, body, converted) == 0) &&
            qmsg::readEntryCount(body, false, 0, count) == 0)
            n = count.messages;
    }
    if (m) vxQueueFreeMessage(m);
    return lookFailed(st);
}

StatusCode entriesMissing(MsgGetInstance* inst, PackageEntry* first, const std::string& where, int depth,
                          std::string& why);

// Why the messages of one entry are incomplete or damaged (empty when they are whole): its closing
// message, which its writer puts last, and each data message the closing message counts; a nested
// package's closing message is its header, and its own entries are looked at in turn.
StatusCode entryMissing(MsgGetInstance* inst, PackageEntry* e, const std::string& name, int depth, std::string& why) {
    const QueueEntry* q = reinterpret_cast<const QueueEntry*>(e);
    uint8_t id[qmsg::kIdLength];
    std::memcpy(id, q->id, sizeof id);
    qmsg::setSequence(id, 0);
    Found found = Found::gone;
    int32_t n = 0;
    if (e->kind == ENTRY_PACKAGE) {
        if (StatusCode st = present(inst, 0, id, found)) return st;
    } else if (StatusCode st = closingCount(inst, q, found, n)) {
        return st;
    }
    auto state = [&found] { return found == Found::damaged ? " is damaged (the line above names it)" : " is missing"; };
    if (found != Found::there) {
        why = "the closing message of its " + name + state();
        return 0;
    }
    for (int32_t seq = 1; seq <= n; ++seq) {
        qmsg::setSequence(id, seq);
        if (StatusCode st = present(inst, 0, id, found)) return st;
        if (found != Found::there) {
            why = "message " + std::to_string(seq) + " of the " + std::to_string(n) + " of its " + name + state();
            return 0;
        }
    }
    if (e->kind != ENTRY_PACKAGE || depth >= kNestedLooked) return 0;
    PackageHandle* nested = nullptr;
    StatusCode st = msggetOpenNestedPackage(inst, e, &nested);
    if (st == 0 && nested) st = entriesMissing(inst, nested->entries, name + ", nested package, ", depth + 1, why);
    if (nested) msggetFreePackage(inst, asQueuePackage(nested));
    // A nested header that cannot be read fails its entry when it is retrieved.
    return damagedHeader(st) ? 0 : lookFailed(st);
}

StatusCode entriesMissing(MsgGetInstance* inst, PackageEntry* first, const std::string& where, int depth,
                          std::string& why) {
    int32_t n = 1;
    for (PackageEntry* e = first; e && why.empty(); e = e->next, ++n)
        if (StatusCode st = entryMissing(inst, e, where + "entry " + std::to_string(n), depth, why)) return st;
    return 0;
}

// Why a package's messages are incomplete or damaged; empty when they are not. Its end message is
// what a publish puts last and a removal takes first; then every message of every entry, so that
// a package with a message gone or damaged is left out here, by name, instead of failing the
// retrieval of the others when its entry is read.
StatusCode missingPart(MsgGetInstance* inst, QueuePackage* p, std::string& why) {
    why.clear();
    Found found = Found::gone;
    if (StatusCode st = present(inst, qmsg::kPackageEnd, p->packageId, found)) return st;
    if (found == Found::damaged) {
        why = "its end message is damaged (the line above names it)";
        return 0;
    }
    if (found == Found::gone) {
        why = "its end message is missing (a removal of it was interrupted or is under way, or its publish is)";
        return 0;
    }
    return entriesMissing(inst, p->common.entries, "", 0, why);
}

// Leaves out of the chain the packages whose messages are incomplete, each with a note naming
// it; skipped is set when one was.
StatusCode dropIncomplete(MsgGetInstance* inst, PackageHandle** chain, bool& skipped) {
    for (PackageHandle** at = chain; *at;) {
        PackageHandle* h = *at;
        std::string why;
        if (!h->forward)
            if (StatusCode st = missingPart(inst, asQueuePackage(h), why)) return st;
        if (why.empty()) {
            at = &h->next;
            continue;
        }
        const QueuePackage* p = asQueuePackage(h);
        const std::string correl = shownId(p->correlation, p->correlationLength);
        const std::string id = shownId(p->messageId, p->messageIdLength);
        vxMessageIssue(PUB_E_QUEUE_PACKAGE_INCOMPLETE, {insText(correl.data(), static_cast<int64_t>(correl.size())),
                                                        insText(id.data(), static_cast<int64_t>(id.size())),
                                                        insText(why.data(), static_cast<int64_t>(why.size()))});
        *at = h->next;
        h->next = nullptr;
        msggetFreePackage(inst, asQueuePackage(h));
        skipped = true;
    }
    return 0;
}

using PackageId = std::array<uint8_t, qmsg::kIdLength>;
constexpr size_t kEndsLooked = 100000;   // end messages (and entries' closing messages) the look keeps at most
constexpr size_t kMessagesLooked = 4000000;   // messages the look reads at most

// What the look over the whole queue found, by package or entry id (sequence 0), with the
// message ids: the end messages and the entries' closing messages.
struct QueueLook {
    std::map<PackageId, std::string> ends, closing;
};

bool isEntryType(int32_t t) {
    return (t > qmsg::kPackageHeader && t <= qmsg::kHtmlFrameset) || t == qmsg::kDmdb;
}

// Every message on the queue now, without bodies: a browse of its own that does not wait. Read
// before the headers: a package whose end message is there has its header there too (a publish
// puts it first, a removal takes it last), and so has an entry whose closing message is there
// unless its publish is under way.
StatusCode lookOver(MsgGetInstance* inst, QueueLook& out) {
    QueueOpenOptions o{};
    o.version = 2;
    int32_t queue = 0;
    if (StatusCode st = vxQueueOpen(&queue, inst->connection, inst->queueName, inst->queueNameLength,
                                    kQueueOpenBrowse, &o))
        return st;
    MessageProperty type{}, correl{}, msgId{}, options{};
    mgNumberProperty(type, "MSGTYPE", 0);
    mgValueProperty(correl, "CORRELATIONID", kQueuePropBytes, nullptr, 0);
    mgValueProperty(msgId, "MSGID", kQueuePropBytes, nullptr, 0);
    mgValueProperty(options, "OPTIONS", kQueuePropString, "POSITIONFIRST,NOBODY", 20);
    type.next = &correl;
    correl.next = &msgId;
    msgId.next = &options;
    StatusCode st = 0;
    for (size_t looked = 0; looked < kMessagesLooked; ++looked) {
        QueueMessage* m = nullptr;
        st = mgGet(queue, &type, 0, &m);
        if (m) vxQueueFreeMessage(m);
        mgValueProperty(options, "OPTIONS", kQueuePropString, "NOBODY", 6);   // on from the cursor
        if (st == VX_E_QUEUE_DAMAGED) continue;   // named where its package is read
        if (st) break;
        const auto t = static_cast<int32_t>(type.returnedNumber);
        PackageId id{};
        std::memcpy(id.data(), correl.returned, static_cast<size_t>(std::clamp<int32_t>(correl.returnedLength, 0, qmsg::kIdLength)));
        auto& kept = t == qmsg::kPackageEnd ? out.ends : out.closing;
        if (kept.size() >= kEndsLooked || (t != qmsg::kPackageEnd && (!isEntryType(t) || qmsg::sequenceOf(id.data()) != 0)))
            continue;
        kept[id] = std::string(reinterpret_cast<const char*>(msgId.returned),
                               static_cast<size_t>(std::clamp<int32_t>(msgId.returnedLength, 0, 256)));
    }
    vxQueueClose(queue, 0);
    return st == PUB_E_QUEUE_MSG_81B || st == PUB_E_QUEUE_MSG_81C ? 0 : st;
}

// An end message read before the headers whose header the walk did not find, and that is still
// there: its header is damaged where the walk cannot see it (its type, transaction or queue). The
// package is named and left out, as a damaged header is.
StatusCode noteHidden(MsgGetInstance* inst, const std::map<PackageId, std::string>& ends,
                      const std::set<PackageId>& headers, bool& skipped) {
    for (const auto& [id, messageId] : ends) {
        if (headers.count(id)) continue;
        Found found = Found::gone;
        if (StatusCode st = present(inst, qmsg::kPackageEnd, id.data(), found)) return st;
        if (found == Found::gone) continue;   // taken by a removal meanwhile
        const std::string correl = shownId(id.data(), qmsg::kIdLength);
        const std::string msg = shownId(reinterpret_cast<const uint8_t*>(messageId.data()),
                                        static_cast<int32_t>(messageId.size()));
        const std::string why = "its end message (the message id named) is there, but not its header, which is "
                                "damaged or gone";
        vxMessageIssue(PUB_E_QUEUE_PACKAGE_INCOMPLETE, {insText(correl.data(), static_cast<int64_t>(correl.size())),
                                                        insText(msg.data(), static_cast<int64_t>(msg.size())),
                                                        insText(why.data(), static_cast<int64_t>(why.size()))});
        skipped = true;
    }
    return 0;
}

// The entry ids of the nested packages among entries, and of theirs in turn.
StatusCode nestedEntries(MsgGetInstance* inst, PackageEntry* first, int depth, std::set<PackageId>& ids) {
    for (PackageEntry* e = first; e && depth < kNestedLooked; e = e->next) {
        if (e->kind != ENTRY_PACKAGE) continue;
        PackageHandle* nested = nullptr;
        StatusCode st = msggetOpenNestedPackage(inst, e, &nested);
        if (st == 0 && nested) {
            for (const PackageEntry* n = nested->entries; n; n = n->next)
                ids.insert(std::to_array(reinterpret_cast<const QueueEntry*>(n)->id));
            st = nestedEntries(inst, nested->entries, depth + 1, ids);
        }
        if (nested) msggetFreePackage(inst, asQueuePackage(nested));
        // A nested header that cannot be read is its entry's failure, not an orphan's.
        if (st && !damagedHeader(st) && st != PUB_E_QUEUE_MSG_81B && st != PUB_E_QUEUE_MSG_81C) return st;
    }
    return 0;
}

// Closing messages of entries read before the headers that no header read names, and that are
// still there: what is left of a package whose header and end message are gone (or a publish
// under way, whose header comes after its entries). Named in one note, by the first of them.
StatusCode noteOrphans(MsgGetInstance* inst, const std::map<PackageId, std::string>& closing,
                       const std::set<PackageId>& named, bool& skipped) {
    size_t orphans = 0;
    const std::pair<const PackageId, std::string>* first = nullptr;
    for (const auto& entry : closing) {
        if (named.count(entry.first)) continue;
        Found found = Found::gone;
        if (StatusCode st = present(inst, 0, entry.first.data(), found)) return st;
        if (found == Found::gone) continue;   // taken by a removal meanwhile
        if (!first) first = &entry;
        ++orphans;
    }
    if (!first) return 0;
    const std::string correl = shownId(first->first.data(), qmsg::kIdLength);
    const std::string msg = shownId(reinterpret_cast<const uint8_t*>(first->second.data()),
                                    static_cast<int32_t>(first->second.size()));
    std::string why = "the closing message of an entry (the correlation and message ids named) is there, but no "
                      "package header names the entry: its package's header and end message are gone, or its publish "
                      "is under way";
    if (orphans > 1) why += "; " + std::to_string(orphans - 1) + " more entries are in the same state";
    vxMessageIssue(PUB_E_QUEUE_PACKAGE_INCOMPLETE, {insText(correl.data(), static_cast<int64_t>(correl.size())),
                                                    insText(msg.data(), static_cast<int64_t>(msg.size())),
                                                    insText(why.data(), static_cast<int64_t>(why.size()))});
    skipped = true;
    return 0;
}

StatusCode openBrowse(MsgGetInstance* inst, int32_t wait) {
    QueueOpenOptions o{};
    o.version = 2;
    o.waitSeconds = wait;
    return vxQueueOpen(&inst->queue, inst->connection, inst->queueName, inst->queueNameLength, kQueueOpenBrowse, &o);
}

// The package a reader waited for may be a publish under way: its header is there before its end
// message. Its end message is waited for within what is left of the wait, so the package is not
// left out as incomplete a moment before it is whole.
StatusCode waitUntilWhole(MsgGetInstance* inst, const QueuePackage* p, std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    QueueOpenOptions o{};
    o.version = 2;
    o.waitSeconds = static_cast<int32_t>(std::min<int64_t>(left, inst->timeout));
    int32_t queue = 0;
    if (StatusCode st = vxQueueOpen(&queue, inst->connection, inst->queueName, inst->queueNameLength,
                                    kQueueOpenBrowse, &o))
        return st;
    MessageProperty type{}, correl{}, options{};
    mgNumberProperty(type, "MSGTYPE", qmsg::kPackageEnd);
    mgValueProperty(correl, "CORRELATIONID", kQueuePropBytes, p->packageId, qmsg::kIdLength);
    mgValueProperty(options, "OPTIONS", kQueuePropString, "POSITIONFIRST,NOBODY", 20);
    type.next = &correl;
    correl.next = &options;
    QueueMessage* m = nullptr;
    StatusCode st = mgGet(queue, &type, qmsg::kPackageEnd, &m);
    if (m) vxQueueFreeMessage(m);
    vxQueueClose(queue, 0);
    // Not there in time: the package is left out with its note, as any incomplete one.
    return st == PUB_E_QUEUE_MSG_81B || st == PUB_E_QUEUE_MSG_81C ? 0 : st;
}

// A second open starts from a clean connection: the one before is closed, never overwritten.
void closeQueue(MsgGetInstance* inst) {
    if (inst->queue) vxQueueClose(inst->queue, 0);
    inst->queue = 0;
    if (inst->connection) vxQueueDisconnect(inst->connection);
    inst->connection = 0;
}

// One get by the header's message id from the queue's start: the browse goes on after it.
StatusCode reposition(MsgGetInstance* inst, const uint8_t* id, int32_t idLength) {
    MessageProperty type{}, msgId{}, first{};
    mgNumberProperty(type, "MSGTYPE", qmsg::kPackageHeader);
    mgValueProperty(msgId, "MSGID", kQueuePropBytes, id, idLength);
    mgValueProperty(first, "OPTIONS", kQueuePropString, "POSITIONFIRST", 13);
    type.next = &msgId;
    msgId.next = &first;
    QueueMessage* m = nullptr;
    StatusCode st = mgGet(inst->queue, &type, qmsg::kPackageHeader, &m);
    if (m) vxQueueFreeMessage(m);
    return st;
}

StatusCode connectAndOpen(MsgGetInstance* inst) {
    if (vxServiceGroupLoad(kQueueServiceId, "QUEUEDRV", 2) != 0) return PUB_E_NOMEM;
    closeQueue(inst);
    if (inst->queueNameLength < 1) return PUB_E_NO_QUEUE;
    if (inst->queueSystemLength > 0)
        if (StatusCode st = vxQueueConnect(&inst->connection, inst->queueSystem, inst->queueSystemLength, 0)) return st;
    if (StatusCode st = openBrowse(inst, inst->timeout)) return st;
    int32_t w[12] = {};
    if (vxQueueInquire(inst->queue, &w[0], &w[1], &w[2], &w[3], &w[4], nullptr, &w[5], nullptr, &w[6], nullptr,
                       &w[7]) == 0)
        inst->conversion = (w[1] & kQueueAttrConversion) ? 1 : 0;
    return 0;
}

// The walk over the package headers of a queue: its get's properties, and what it met.
struct HeaderWalk {
    MessageProperty type{}, correl{}, msgId{}, first{}, conversion{};
    uint8_t selector[qmsg::kMaxCorrelation] = {};
    int32_t selectorLength = 0;
    bool firstHeader = true;   // no header read yet: its get is the one that waits
    bool dropped = false;   // an archive package was left out
    bool skipped = false;   // a damaged or incomplete package was left out
    QueueLook look;                          // the end and closing messages read before the walk
    std::set<PackageId> headers;             // the package ids of the headers read
    std::set<PackageId> entries;             // the entry ids the headers read name (nested ones too)

    void chain(bool conversionRequested) {
        mgNumberProperty(type, "MSGTYPE", qmsg::kPackageHeader);
        mgValueProperty(correl, "CORRELATIONID", selectorLength ? kQueuePropString : kQueuePropBytes,
                        selectorLength ? selector : nullptr, selectorLength);
        msgId.name = "MSGID";
        msgId.nameLength = 5;
        msgId.kind = kQueuePropBytes;
        mgValueProperty(first, "OPTIONS", kQueuePropString, "POSITIONFIRST", 13);
        conversion = first;
        conversion.value = reinterpret_cast<const uint8_t*>("CONVERSION_REQ");
        conversion.valueLength = 14;
        type.next = &correl;
        correl.next = &msgId;
        msgId.next = &first;
        first.next = conversionRequested ? &conversion : nullptr;
    }
};

// The CORRELATIONID option's value as the walk's selector; the option record is freed.
void takeCorrelation(MsgGetInstance* inst, MsgGetCorrelation* option, HeaderWalk& walk) {
    if (!option) return;
    if (option->length > 0) {
        walk.selectorLength = std::max<int32_t>(std::min<int32_t>(option->length, qmsg::kMaxCorrelation), qmsg::kIdLength);
        std::memcpy(walk.selector, option->value, static_cast<size_t>(std::min<int32_t>(option->length, qmsg::kMaxCorrelation)));
    }
    mgFreeText(inst->allocator, option->value, option->length);
    pubFree(inst->allocator, option, sizeof(MsgGetCorrelation), 0);
}

// Only the wait for the first header uses QUEUE_TIMEOUT: the queue is opened again without a
// wait and the browse put on that header, to go on from it.
StatusCode reopenAtFirst(MsgGetInstance* inst, HeaderWalk& walk) {
    uint8_t id[64];
    const int32_t idLength = std::clamp<int32_t>(walk.msgId.returnedLength, 0, 64);
    std::memcpy(id, walk.msgId.returned, static_cast<size_t>(idLength));
    vxQueueClose(inst->queue, 0);
    inst->queue = 0;
    if (StatusCode st = openBrowse(inst, 0)) return st;
    MessageProperty again = walk.msgId;
    again.value = id;
    again.valueLength = idLength;
    again.next = &walk.first;
    MessageProperty type = walk.type;
    type.next = &again;
    QueueMessage* r = nullptr;
    StatusCode st = mgGet(inst->queue, &type, 0, &r);
    if (r) vxQueueFreeMessage(r);
    return st;
}

// The package record of the header message m (freed here); null with st 0 when the header is
// damaged and its package left out with a note.
StatusCode packageOf(MsgGetInstance* inst, HeaderWalk& walk, QueueMessage* m, QueuePackage*& out) {
    out = nullptr;
    auto* p = static_cast<QueuePackage*>(pubAlloc(inst->allocator, sizeof(QueuePackage), kAllocZero));
    if (!p) {
        vxQueueFreeMessage(m);
        return PUB_E_NOMEM;
    }
    keepReturned(p, walk.correl, walk.correl.kind, &walk.msgId);
    StatusCode st = 0;
    if (inst->conversion && walk.conversion.conversionNeeded) {
        // Each package gets the converter of its own sender's representation.
        SenderForm sender{};
        std::memcpy(sender.words, walk.conversion.returned, sizeof sender.words);
        st = mgConverterCreate(inst, sender, &p->converter);
        p->ownsConverter = p->converter ? 1 : 0;
    }
    if (st == 0) st = readPackage(inst->allocator, p->converter, bodyOf(m), false, p);
    vxQueueFreeMessage(m);
    if (st == 0) {
        walk.headers.insert(std::to_array(p->packageId));
        for (const PackageEntry* e = p->common.entries; e; e = e->next)
            walk.entries.insert(std::to_array(reinterpret_cast<const QueueEntry*>(e)->id));
    }
    if (damagedHeader(st)) {
        noteDamagedHeader(st, p);
        msggetFreePackage(inst, p);
        walk.skipped = true;
        return 0;
    }
    if (st) {
        msggetFreePackage(inst, p);
        return st;
    }
    out = p;
    return 0;
}

// The next header's package; done when every header was read, p null when this one was left out.
StatusCode nextPackage(MsgGetInstance* inst, HeaderWalk& walk, std::chrono::steady_clock::time_point waitEnds,
                       QueuePackage*& p, bool& done) {
    p = nullptr;
    done = false;
    walk.conversion.conversionNeeded = 0;
    QueueMessage* m = nullptr;
    StatusCode st = mgGet(inst->queue, &walk.type, 0, &m);
    walk.msgId.next = inst->conversion ? &walk.conversion : nullptr;   // later gets browse on from the cursor
    if (st == VX_E_QUEUE_DAMAGED) {
        // A header the store finds damaged: its package is left out, the browse goes on after it.
        vxStatusIssue(0, st);
        walk.skipped = true;
        return 0;
    }
    done = st == PUB_E_QUEUE_MSG_81B || st == PUB_E_QUEUE_MSG_81C;
    if (done) return 0;
    if (st) return st;
    if (static_cast<int32_t>(walk.type.returnedNumber) != qmsg::kPackageHeader) {
        vxQueueFreeMessage(m);
        return 0;
    }
    const bool waited = walk.firstHeader && inst->timeout > 0;
    walk.firstHeader = false;
    if (waited)
        if (StatusCode o = reopenAtFirst(inst, walk)) {
            vxQueueFreeMessage(m);
            return o;
        }
    if (StatusCode o = packageOf(inst, walk, m, p)) return o;
    if (p && waited) st = waitUntilWhole(inst, p, waitEnds);
    if (st) {
        msggetFreePackage(inst, p);
        p = nullptr;
    }
    return st;
}

// An archive package: zipget opens it and its packages join the chain; one that cannot be opened
// is left out with a note. Reading it moved the browse cursor, which is put back on its header.
StatusCode addArchive(MsgGetInstance* inst, QueuePackage* p, HeaderWalk& walk, PackageHandle**& tail) {
    PackageHandle* zip = nullptr;
    uint8_t headerId[sizeof p->messageId];
    const int32_t headerIdLength = p->messageIdLength;
    std::memcpy(headerId, p->messageId, sizeof headerId);
    StatusCode st = msggetOpenArchive(inst, p, &zip);
    if (StatusCode r = reposition(inst, headerId, headerIdLength)) {
        msggetFreePackage(inst, p);
        return r;
    }
    if (st == PUB_E_ENTRY_VERSION) {
        msggetFreePackage(inst, p);
        return st;
    }
    if (st) {
        vxStatusIssue(0, st);
        vxMessageIssue(PUB_E_ARCHIVE_PACKAGE_DROPPED, {});
        msggetFreePackage(inst, p);
        walk.dropped = true;
        return 0;
    }
    *tail = zip;
    while (*tail) tail = &(*tail)->next;
    return 0;
}

// Every header read: the packages whose messages are not all there are left out, and the ones
// hidden by damage named; the status says whether any was.
StatusCode endOfWalk(MsgGetInstance* inst, HeaderWalk& walk, PackageHandle** out) {
    if (!walk.look.closing.empty())
        for (PackageHandle* h = *out; h; h = h->next)
            if (!h->forward)
                if (StatusCode st = nestedEntries(inst, h->entries, 0, walk.entries)) return st;
    if (StatusCode st = dropIncomplete(inst, out, walk.skipped)) return st;
    if (StatusCode st = noteHidden(inst, walk.look.ends, walk.headers, walk.skipped)) return st;
    if (StatusCode st = noteOrphans(inst, walk.look.closing, walk.entries, walk.skipped)) return st;
    return walk.dropped ? PUB_W_QUEUE_OPEN : walk.skipped ? PUB_W_QUEUE_HEADERS_SKIPPED : 0;
}

}  // namespace

StatusCode msggetOpenPackage(void* instance, void*, void* options, PackageHandle** out) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !out) return VX_E_NULL_OBJECT;
    *out = nullptr;
    HeaderWalk walk;
    takeCorrelation(inst, static_cast<MsgGetCorrelation*>(options), walk);
    const auto waitEnds = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(inst->timeout, 0));
    if (StatusCode st = connectAndOpen(inst)) return st;
    // Every package is looked for only without a correlation id: then an end message whose header
    // the walk does not find is a package hidden by damage.
    if (!walk.selectorLength)
        if (StatusCode st = lookOver(inst, walk.look)) return st;
    walk.chain(inst->conversion != 0);
    PackageHandle** tail = out;
    for (;;) {
        QueuePackage* p = nullptr;
        bool done = false;
        if (StatusCode st = nextPackage(inst, walk, waitEnds, p, done)) return st;
        if (done) return endOfWalk(inst, walk, out);
        if (!p) continue;   // left out with its note
        if (!isArchivePackage(p)) {
            *tail = &p->common;
            tail = &p->common.next;
            continue;
        }
        if (StatusCode st = addArchive(inst, p, walk, tail)) return st;
    }
}

StatusCode msggetOpenNestedPackage(void* instance, PackageEntry* entry, PackageHandle** out) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !entry || !out) return VX_E_NULL_OBJECT;
    *out = nullptr;
    if (QueuePackage* link = archiveLink(entry)) {
        StatusCode st = link->zipOps.openNestedPackage(link->zipOps.instance, entry, out);
        if (*out) (*out)->forward = &link->common;
        return st;
    }
    if (entry->kind != ENTRY_PACKAGE) return VX_E_BAD_ARGUMENT;
    QueueEntry* e = asQueueEntry(entry);
    MessageProperty type{}, correl{}, first{};
    mgNumberProperty(type, "MSGTYPE", qmsg::kNestedHeader);
    mgValueProperty(correl, "CORRELATIONID", kQueuePropBytes, e->id, qmsg::kIdLength);
    mgValueProperty(first, "OPTIONS", kQueuePropString, "POSITIONFIRST", 13);
    type.next = &correl;
    correl.next = &first;
    QueueMessage* m = nullptr;
    if (StatusCode st = mgGet(inst->queue, &type, qmsg::kNestedHeader, &m)) return st;
    HostAllocator* a = inst->allocator;
    auto* p = static_cast<QueuePackage*>(pubAlloc(a, sizeof(QueuePackage), kAllocZero));
    if (!p) {
        vxQueueFreeMessage(m);
        return PUB_E_NOMEM;
    }
    keepReturned(p, correl, kQueuePropBytes, nullptr);
    p->converter = mgConverterOf(entry);   // the parent's, kept by the parent
    StatusCode st = readPackage(a, p->converter, bodyOf(m), true, p);
    vxQueueFreeMessage(m);
    if (st) {
        msggetFreePackage(inst, p);
        return st;
    }
    *out = &p->common;
    return 0;
}
