// The catalog access method QCATLOAD (access name QCATL) that the queue transports start as a
// host task. One open routine serves both directions:
//  - export: the parameter block is the publisher's CatalogTaskRecord (its first word is this
//    task). Per catalog the host's transport export runs and its bytes go into the publisher's
//    buffer, which is handed over whenever it is full; the last one carries kCatalogLastBuffer.
//    The task serves catalog after catalog until the publisher posts finish.
//  - import: the parameter block is the word holding the retriever's CatalogFeed (whose first
//    word is this task). The bytes offered message by message are fed to the host's transport
//    import as its records; the import stores the catalog only once every record came, so a
//    failure on either side leaves nothing behind.
// The two sides take turns through the records' events; each touches the data fields only in
// its own turn.
#include <algorithm>
#include <array>
#include <cstring>
#include "common/services/catalog_task_types.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"

namespace qelhost::data {
namespace {

using hostsvc::vxEventPost;
using hostsvc::vxEventReset;

// Waits for the first of the events; index receives its position.
StatusCode waitAny(std::initializer_list<HostEventRecord*> events, int32_t& index) {
    std::array<HostEventRecord*, 4> list{};
    std::copy(events.begin(), events.end(), list.begin());
    return hostsvc::vxEventWait(&index, kEventWaitAny, static_cast<int32_t>(events.size()), list.data());
}

// --- export ---------------------------------------------------------------------------------

struct ExportRun {
    CatalogTaskRecord* record;
    bool finishSeen = false;
    StatusCode waitFailure = 0;
};
thread_local ExportRun* t_export = nullptr;

// Hands the full buffer over and waits until the publisher gives it back (or ends the task).
bool handOver(ExportRun& run) {
    CatalogTaskRecord* r = run.record;
    vxEventPost(&r->bufferFilled, 0);
    int32_t index = 0;
    if (StatusCode st = waitAny({&r->bufferFree, &r->finish}, index)) {
        run.waitFailure = st;
        return false;
    }
    if (index == 1) {
        run.finishSeen = true;
        return false;
    }
    vxEventReset(&r->bufferFree);
    return r->errorStatus == 0;   // the publisher gave up on this catalog
}

// The export's record routine: the record's bytes go on at the write position.
int32_t exportRecord(int32_t recordFlag, const uint8_t* record) {
    ExportRun* run = t_export;
    if (!run) return 1;
    if (recordFlag == 0) return 0;
    CatalogTaskRecord* r = run->record;
    size_t left = kTransportRecordSize;
    while (left > 0) {
        uint8_t* end = r->buffer + r->capacity;
        if (r->writePosition < r->buffer || r->writePosition > end) return 1;
        if (r->writePosition == end) {
            if (!handOver(*run)) return 1;
            continue;
        }
        const size_t n = std::min(left, static_cast<size_t>(end - r->writePosition));
        std::memcpy(r->writePosition, record + (kTransportRecordSize - left), n);
        r->writePosition += n;
        left -= n;
    }
    return 0;
}

// Posts the record's end event however the routine returns, so that the other side never waits
// for a task that is gone (a cancelled wait ends the routine early).
struct EndPost {
    HostEventRecord* event;
    ~EndPost() { vxEventPost(event, 0); }
};

StatusCode serveExports(CatalogTaskRecord* r) {
    EndPost end{&r->ended};
    vxEventPost(&r->started, 0);
    for (;;) {
        int32_t index = 0;
        if (StatusCode st = waitAny({&r->bufferFree, &r->finish}, index)) {
            if (!r->errorStatus) r->errorStatus = st;
            return st;
        }
        if (index == 1) break;
        vxEventReset(&r->bufferFree);
        if (!(r->flags & kCatalogExportRequest) || !r->request || !r->buffer || r->capacity <= 0) {
            r->errorStatus = VX_E_BAD_ARGUMENT;
            vxEventPost(&r->bufferFilled, 0);
            continue;
        }
        ExportRun run{r};
        t_export = &run;
        StatusCode st = hostsvc::vxTransportExport(r->request, &exportRecord, kTransportRecordSize, "    ");
        t_export = nullptr;
        if (run.waitFailure) {
            if (!r->errorStatus) r->errorStatus = run.waitFailure;
            return run.waitFailure;
        }
        if (run.finishSeen) break;
        if (st) {
            if (!r->errorStatus) r->errorStatus = st;
        } else {
            r->flags |= kCatalogLastBuffer;
        }
        vxEventPost(&r->bufferFilled, 0);
    }
    return 0;
}

// --- import ---------------------------------------------------------------------------------

struct ImportRun {
    CatalogFeed* feed;
    uint8_t carry[kTransportRecordSize] = {};
    size_t held = 0;                 // bytes of a record begun in an earlier message
    bool ended = false;              // the retriever offered no more data
    StatusCode waitFailure = 0;
};
thread_local ImportRun* t_import = nullptr;

// Gives the used message back and waits for the next offer.
bool nextOffer(ImportRun& run) {
    CatalogFeed* f = run.feed;
    vxEventPost(&f->taken, 0);
    int32_t index = 0;
    if (StatusCode st = waitAny({&f->offered}, index)) {
        run.waitFailure = st;
        return false;
    }
    vxEventReset(&f->offered);
    return true;
}

// The import's record routine: 80 bytes from the offered messages, a record may span two. A
// last record cut short is padded with zero bytes, as the export pads its last one.
int32_t importRecord(int32_t* delivered, uint8_t* record) {
    *delivered = 0;
    ImportRun* run = t_import;
    if (!run) return 1;
    CatalogFeed* f = run->feed;
    while (run->held < kTransportRecordSize && !run->ended) {
        if (f->status) return 1;
        if (!f->position) {
            run->ended = true;
            break;
        }
        const uint8_t* end = f->body + std::max(f->length, 0);
        if (!f->body || f->position < f->body || f->position > end) {
            f->status = VX_E_BAD_ARGUMENT;
            return 1;
        }
        if (f->position == end) {
            if (!nextOffer(*run)) return 1;
            continue;
        }
        const size_t n = std::min(kTransportRecordSize - run->held, static_cast<size_t>(end - f->position));
        std::memcpy(run->carry + run->held, f->position, n);
        f->position += n;
        run->held += n;
    }
    if (run->held == 0) return 0;
    std::memset(run->carry + run->held, 0, kTransportRecordSize - run->held);
    std::memcpy(record, run->carry, kTransportRecordSize);
    run->held = 0;
    *delivered = 1;
    return 0;
}

StatusCode serveImport(CatalogFeed* f) {
    EndPost end{&f->finished};
    vxEventPost(&f->ready, 0);
    int32_t index = 0;
    if (StatusCode st = waitAny({&f->offered}, index)) {
        if (!f->status) f->status = st;
        f->flags |= kCatalogFeedLast;
        return st;
    }
    vxEventReset(&f->offered);
    ImportRun run{f};
    if (!f->status) {
        if (!(f->flags & kCatalogFeedImport) || !f->request) {
            f->status = VX_E_BAD_ARGUMENT;
        } else {
            TransportImportRequest request{};
            std::memcpy(request.library, f->request->library, 8);
            request.nameLength = std::min<uint16_t>(f->request->nameLength, 32);
            std::memcpy(request.name, f->request->name, 32);
            std::memset(request.blanks, ' ', 8);
            request.memberType = kTransportMemberCatalog;
            t_import = &run;
            StatusCode st = hostsvc::vxTransportImport(&request, &importRecord);
            t_import = nullptr;
            if (run.waitFailure && !f->status) f->status = run.waitFailure;
            if (st && !f->status) f->status = st;
        }
    }
    f->flags |= kCatalogFeedLast;
    return f->status;
}

// The open routine. The record's first word is this task in both forms of parameter block.
StatusCode openCatalogMethod(void* task, void* parameters) {
    if (!parameters) return VX_E_BAD_ARGUMENT;
    void* word = *static_cast<void**>(parameters);
    if (word == task) return serveExports(static_cast<CatalogTaskRecord*>(parameters));
    auto* feed = static_cast<CatalogFeed*>(word);
    if (feed && feed->task == task) return serveImport(feed);
    return VX_E_BAD_ARGUMENT;
}

HostTaskMethodRegistrar g_catalogMethod(std::string_view(kCatalogMethodName, 8),
                                        reinterpret_cast<void*>(&openCatalogMethod));

const MessageText kTexts[] = {
    {0x00149856u, "NOTE: The catalog was written to %1.%2, the name it was published with."},
};
MessageRegistrar g_messages(kTexts);

}  // namespace
}  // namespace qelhost::data
