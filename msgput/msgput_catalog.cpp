// Catalog entries: the host's catalog access method QCATLOAD runs as a task for the rest of the
// publish and fills the message buffer with a catalog's transport bytes, one buffer at a time;
// each full buffer is put as the entry's next message. The message's head (int32 12, the
// counted member name) comes first, the bytes follow it.
#include <algorithm>
#include <cstring>
#include <string_view>
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/pub_alloc.h"
#include "common/services/catalog_task_types.h"
#include "msgput/msgput_context.h"
#include "msgput/msgput_cutter.h"
#include "msgput/msgput_writers.h"
#include "msgformat/queue_catalog_task.h"
#include "msgformat/queue_records.h"
#include "common/status.h"

namespace {

constexpr int32_t kWireCatalog = 12;

using qmsg::waitFor;

StatusCode startTask(QueuePublishContext* ctx, CatalogTaskRecord* r) {
    return qmsg::startCatalogTask(ctx->session, 0, r, r->task, &r->started);
}

// Ends the running task: finish, then wait until it ended.
void endTask(CatalogTaskRecord* r) {
    if (!r || !r->task) return;
    vxEventPost(&r->finish, 0);
    int32_t index = 0;
    waitFor(&r->ended, nullptr, index);
    vxTaskJoin(r->task);
    r->task = nullptr;
    for (HostEventRecord* e : {&r->started, &r->bufferFree, &r->bufferFilled, &r->finish, &r->ended}) vxEventReset(e);
}

StatusCode prepare(QueuePublishContext* ctx, CatalogTaskRecord*& out) {
    CatalogTaskRecord* r = ctx->catalogTask;
    if (!r) {
        r = static_cast<CatalogTaskRecord*>(pubAlloc(ctx->allocator, sizeof(CatalogTaskRecord), kAllocZero));
        if (!r) return PUB_E_NOMEM;
        ctx->catalogTask = r;
        for (HostEventRecord* e : {&r->started, &r->bufferFree, &r->bufferFilled, &r->finish, &r->ended})
            vxEventReset(e);
    }
    if (!r->task)
        if (StatusCode st = startTask(ctx, r)) return st;
    if (!r->request) {
        r->request = static_cast<CatalogRequestBlock*>(pubAlloc(ctx->allocator, sizeof(CatalogRequestBlock), kAllocZero));
        if (!r->request) return PUB_E_NOMEM;
    }
    out = r;
    return 0;
}

void fillRequest(QueuePublishContext* ctx, const EntryCatalogFields& c, CatalogRequestBlock& q) {
    q = CatalogRequestBlock{};
    std::memcpy(q.library, c.member.libref, 8);
    q.nameLength = static_cast<uint16_t>(std::clamp<int32_t>(c.member.nameLength, 0, 32));
    std::memcpy(q.name, c.member.name, 32);
    std::memset(q.blanks, ' ', 8);
    q.recordCount = 0x100;
    q.memberType = kTransportMemberCatalog;
    q.session = ctx->session;
    q.one = 1;
}

}  // namespace

StatusCode msgputWriteCatalog(PublishEntry* e, QueuePublishContext* ctx) {
    CatalogTaskRecord* r = nullptr;
    if (StatusCode st = prepare(ctx, r)) return st;
    const EntryCatalogFields& cat = e->catalog;
    fillRequest(ctx, cat, *r->request);
    r->buffer = ctx->buffer;
    r->capacity = ctx->capacity;
    r->optionWord = cat.optionWord;
    r->flags = kCatalogExportRequest;
    r->errorStatus = 0;

    Cutter c(ctx, e);
    qmsg::wire::CatalogHead::write(c.body(), kWireCatalog, std::string_view(cat.member.name, r->request->nameLength));
    r->writePosition = ctx->buffer + c.body().position();
    for (;;) {
        vxEventPost(&r->bufferFree, 0);
        int32_t index = 0;
        if (StatusCode st = waitFor(&r->bufferFilled, &r->ended, index)) return st;
        // A failure after some buffers fails the entry too: its messages would hold part of a
        // catalog.
        if (r->errorStatus) return PUB_E_CATALOG_TRANSPORT;
        if (index == 1) {
            endTask(r);
            return PUB_E_CATALOG_TRANSPORT;
        }
        vxEventReset(&r->bufferFilled);
        const bool last = (r->flags & kCatalogLastBuffer) != 0;
        const ptrdiff_t length = r->writePosition - ctx->buffer;
        if (length < 0 || length > ctx->capacity) {
            endTask(r);
            return PUB_E_CATALOG_TRANSPORT;
        }
        c.body().reset(static_cast<int32_t>(length));
        if (StatusCode st = c.put()) {
            // The task is in the middle of the catalog: end it, a later catalog starts another.
            r->errorStatus = st;
            endTask(r);
            return st;
        }
        r->writePosition = ctx->buffer;
        if (last) break;
    }
    return c.close();
}

void msgputCatalogEnd(QueuePublishContext* ctx) {
    CatalogTaskRecord* r = ctx ? ctx->catalogTask : nullptr;
    if (!r) return;
    endTask(r);
    if (r->request) pubFree(ctx->allocator, r->request, sizeof(CatalogRequestBlock), 0);
    pubFree(ctx->allocator, r, sizeof(CatalogTaskRecord), 0);
    ctx->catalogTask = nullptr;
}
