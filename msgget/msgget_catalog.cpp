// Catalog entries from a queue: the host's catalog access method QCATLOAD runs as a task and
// imports the catalog from the transport bytes this thread offers it, one message at a time
// through the feed. The import stores the catalog only once the data ended well, so a missing
// or damaged message leaves nothing behind; the feed is freed only after the task ended.
#include <algorithm>
#include <cstring>
#include <string_view>
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/pub_alloc.h"
#include "common/services/catalog_task_types.h"
#include "common/text_helpers.h"
#include "msgformat/piece_bodies.h"
#include "msgget/msgget_records.h"
#include "msgformat/queue_catalog_task.h"
#include "msgformat/queue_records.h"
#include "common/status.h"
#include "pkgio/property_keys.h"
#include "pkgio/entry_versions.h"

namespace {

constexpr int32_t kCatalogKind = 2;

using qmsg::waitFor;

// The entry's first message: the catalog's stored name and where its transport bytes begin.
// With a converter the two words and the name are converted one field at a time.
struct CatalogHead {
    std::string_view name;
    size_t dataAt = 0;
};

StatusCode convertWord(MsgConverter* c, std::span<const uint8_t> in, ConvBuffer& out, size_t& used, int32_t& value) {
    size_t consumed = 0;
    if (StatusCode st = mgConvert(c, mgconv::kOneCount, in.subspan(used), out, &consumed)) return st;
    if (out.data().size() < 4 || consumed == 0) return PUB_E_QUEUE_MSG_BAD;
    std::memcpy(&value, out.data().data(), 4);
    used += consumed;
    return 0;
}

StatusCode readHead(MsgConverter* c, HostAllocator* a, std::span<const uint8_t> body, ConvBuffer& nameBuffer,
                    CatalogHead& out) {
    if (!c) {
        qmsg::BodyReader r(body);
        int32_t word = 0;
        if (!qmsg::wire::CatalogHead::read(r, word, out.name)) return PUB_E_QUEUE_MSG_BAD;
        out.dataAt = r.position();
        return 0;
    }
    if (body.size() < 8) return PUB_E_QUEUE_MSG_BAD;
    ConvBuffer word(a);
    size_t used = 0;
    int32_t skipped = 0, count = 0;
    if (StatusCode st = convertWord(c, body, word, used, skipped)) return st;
    if (StatusCode st = convertWord(c, body, word, used, count)) return st;
    if (count < 1 || static_cast<size_t>(count) > body.size() - used) return PUB_E_QUEUE_MSG_BAD;
    const uint32_t name[] = {mgconv::kStart, mgconv::kChars + static_cast<uint32_t>(count), 0};
    size_t consumed = 0;
    if (StatusCode st = mgConvert(c, name, body.subspan(used, static_cast<size_t>(count)), nameBuffer, &consumed))
        return st;
    const auto text = nameBuffer.data();
    if (text.empty()) return PUB_E_QUEUE_MSG_BAD;
    out.name = std::string_view(reinterpret_cast<const char*>(text.data()), text.size() - 1);
    out.dataAt = used + consumed;
    return out.dataAt <= body.size() ? 0 : PUB_E_QUEUE_MSG_BAD;
}

// The feed and the import request, from the instance allocator.
struct Feed {
    explicit Feed(HostAllocator* a) : allocator(a) {}
    ~Feed() {
        if (record) pubFree(allocator, record, sizeof(CatalogFeed), 0);
        if (request) pubFree(allocator, request, sizeof(CatalogImportRequest), 0);
    }
    bool allocate() {
        record = static_cast<CatalogFeed*>(pubAlloc(allocator, sizeof(CatalogFeed), kAllocZero));
        request = static_cast<CatalogImportRequest*>(pubAlloc(allocator, sizeof(CatalogImportRequest), kAllocZero));
        return record && request;
    }
    HostAllocator* allocator;
    CatalogFeed* record = nullptr;
    CatalogImportRequest* request = nullptr;
};

void offer(CatalogFeed* f, std::span<const uint8_t> body, size_t at) {
    f->body = body.data();
    f->length = static_cast<int32_t>(body.size());
    f->position = body.data() ? body.data() + at : reinterpret_cast<const uint8_t*>("");
    if (!body.data()) f->body = f->position;
}

StatusCode startTask(MsgGetInstance* inst, CatalogFeed* f, CatalogFeed** word) {
    return qmsg::startCatalogTask(inst->session, 1, word, f->task, &f->ready);
}

void fillRequest(CatalogImportRequest* q, const char* libref8, std::string_view name) {
    std::memcpy(q->library, libref8, 8);
    q->nameLength = static_cast<uint16_t>(name.size());
    std::memset(q->name, ' ', sizeof q->name);
    std::memcpy(q->name, name.data(), name.size());
    std::memset(q->blanks, ' ', 8);
    q->memberKind = kCatalogKind;
}

// Offers the messages 2 to n after the first one; the first failure, of either side, is kept in
// the feed. Returns once the task finished.
void feedMessages(EntryMessages& msgs, CatalogFeed* f, int32_t n) {
    int32_t offered = 1;
    bool finished = false, lastRound = false;
    for (;;) {
        vxEventPost(&f->offered, 0);
        if (lastRound) break;
        int32_t index = 0;
        if (StatusCode st = waitFor(&f->taken, &f->finished, index)) {
            if (!f->status) f->status = st;
            break;
        }
        if (index == 1) {
            finished = true;
            vxEventReset(&f->reset);
            break;
        }
        if (f->status) break;
        msgs.release();
        vxEventReset(&f->taken);
        if (offered < n) {
            std::span<const uint8_t> body;
            if (StatusCode st = msgs.get(++offered, body)) {
                f->status = st;
                offer(f, {}, 0);
            } else {
                offer(f, body, 0);
            }
        } else {
            f->position = nullptr;
        }
        lastRound = (f->flags & kCatalogFeedLast) != 0;
    }
    // The task may still read the feed until it finished.
    int32_t index = 0;
    if (!finished) waitFor(&f->finished, nullptr, index);
    vxTaskJoin(f->task);
    vxEventReset(&f->reset);
}

}  // namespace

StatusCode msggetRetrieveCatalog(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name) {
    if (QueuePackage* link = archiveLink(entry))
        return link->zipOps.retrieveCatalog(link->zipOps.instance, entry, libref8, nameLength, name);
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !entry || !entry->package || !libref8) return VX_E_NULL_OBJECT;
    if (entry->kind != ENTRY_CATALOG) return VX_E_BAD_ARGUMENT;
    if (!entryVersionRead(EntryForm::Catalog, entry->version)) return PUB_E_ENTRY_VERSION;
    if (nameLength > 32) return VX_E_BAD_NAME;
    EntryMessages msgs(inst, asQueueEntry(entry), qmsg::kCatalog);
    MsgConverter* conv = msgs.converter();
    qmsg::EntryCount count;
    if (StatusCode st = msgs.count(count)) return st;
    const int32_t n = count.messages;
    if (n < 1) return PUB_E_QUEUE_MSG_BAD;
    std::span<const uint8_t> first;
    if (StatusCode st = msgs.get(1, first)) return st;
    ConvBuffer nameBuffer(inst->allocator);
    CatalogHead head;
    if (StatusCode st = readHead(conv, inst->allocator, first, nameBuffer, head)) return st;

    std::string_view target(name ? name : "", name && nameLength > 0 ? static_cast<size_t>(nameLength) : 0);
    if (target.empty()) {
        target = head.name;
        if (target.empty() || target.size() > 32) return PUB_E_QUEUE_MSG_BAD;
        if (!qmsg::plainStoredName(target)) {
            vxMessageIssue(PUB_E_QUEUE_UNSAFE_NAME, {insText(target.data(), static_cast<int64_t>(target.size()))});
            return PUB_E_QUEUE_UNSAFE_NAME;
        }
        // Kept with the entry, for a caller that names the catalog after it.
        if (!entry->name) mgCopyText(inst->allocator, target, &entry->name, &entry->nameLength);
        vxMessageIssue(PUB_N_CATALOG_STORED_NAME, {insText(libref8, pubTrimmedLength(libref8, 8)),
                                         insText(target.data(), static_cast<int64_t>(target.size()))});
    }

    Feed feed(inst->allocator);
    if (!feed.allocate()) return PUB_E_NOMEM;
    CatalogFeed* f = feed.record;
    for (HostEventRecord* e : {&f->ready, &f->offered, &f->taken, &f->reset, &f->finished}) vxEventReset(e);
    offer(f, first, head.dataAt);
    CatalogFeed* word = f;
    if (StatusCode st = startTask(inst, f, &word)) {
        if (f->task) {
            f->status = st;
            vxEventPost(&f->offered, 0);
            vxTaskJoin(f->task);
        }
        return st;
    }
    fillRequest(feed.request, libref8, target);
    f->request = feed.request;
    f->flags = kCatalogFeedImport;
    feedMessages(msgs, f, n);
    msgs.release();
    return f->status;
}
