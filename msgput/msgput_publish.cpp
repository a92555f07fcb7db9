// Publishing a package to queues: connect and open every destination (in a transaction where the
// queue is transactional), write the package's entries, one header per destination and the end
// message, then commit or back out, close and disconnect.
#include <cstring>
#include <string>
#include <vector>
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/text_helpers.h"
#include "msgput/msgput_context.h"
#include "msgput/msgput_writers.h"
#include "common/status.h"
#include "pkgio/property_keys.h"

namespace {

constexpr int32_t kQueueServiceId = 131518;

Insertion pathInsertion(const QueueDestination* d) { return insText(d->queuePath ? d->queuePath : "", d->queuePathLength); }

// Whatever was opened stays recorded in d even when a later step fails. closeDestinations runs
// after a failed open as well and goes by nonzero handles, so nothing is undone here.
StatusCode openDestination(QueueDestination* d) {
    // A destination without a queue system name gets no connection of its own: connection stays 0,
    // the open below is handed that 0, and the disconnect loop in closeDestinations passes it by.
    if (d->queueSystemLength > 0)
        if (StatusCode st = vxQueueConnect(&d->connection, d->queueSystem, d->queueSystemLength, 1)) return st;
    if (StatusCode st = vxQueueOpen(&d->queue, d->connection, d->queuePath, d->queuePathLength, kQueueOpenPut, nullptr)) {
        vxMessageIssue(PUB_E_QUEUE_OPEN, {pathInsertion(d)});
        return st;
    }
    int32_t w[11] = {};
    StatusCode st = vxQueueInquire(d->queue, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7], &w[8], &w[9], &w[10]);
    // A queue that cannot report its attributes does not fail the publish. It is noted, the status
    // cause is cleared, and the zeroed word makes the test below treat the queue as plain, so a
    // failed publish takes its messages off by a discarding close instead of a back out.
    if (statusIs(st, VX_S_QUEUE_INQUIRE)) {
        vxMessageIssue(PUB_N_NO_ATTRIBUTES, {pathInsertion(d)});
        vxStatusCauseSet(0);
        w[1] = 0;
    } else if (st) {
        return st;
    }
    // From here on the nonzero transaction handle is what tells closeDestinations to commit or
    // back out; a plain queue keeps 0.
    if (w[1] & kQueueAttrTransactional)
        if (StatusCode st2 = vxQueueBeginTxn(&d->transaction, d->connection)) return st2;
    return 0;
}

// A plain queue of a failed publish: what the publish put is taken off; what stays is named.
bool discardPlain(QueueDestination* d) {
    StatusCode st = vxQueueClose(d->queue, kQueueCloseDiscard);
    if (st == 0) return true;
    vxStatusIssue(0, st);
    vxMessageIssue(PUB_N_MESSAGES_KEPT, {pathInsertion(d)});
    return false;
}

// Commits or backs out, closes and disconnects every destination; handles are cleared once closed.
// A failed publish takes off what it put on plain queues, except where its end message went out
// unconfirmed: there the package may be whole, and the outcome is unknown, as after a commit that
// went out unconfirmed. The close of a put handle after a publish may still fail it (a broker whose
// memory cannot show the package to a browse; the service took it off), or leave its outcome
// unknown (the package no longer shown: a reader may have taken it already).
StatusCode closeDestinations(QueueDestination* first, StatusCode failure, std::vector<QueueDestination*>& kept) {
    bool commitFailed = false, unknown = false;
    StatusCode lastCommit = 0, closeFailure = 0;
    // The failure argument is not changed in this loop, so a commit that fails at one destination
    // does not turn the commits of the later ones into back outs. With two transactional queues,
    // the first failing and the second committing, the second keeps its package and the call
    // returns PUB_E_QUEUE_COMMIT.
    for (QueueDestination* d = first; d; d = msgputNextDestination(d)) {
        if (d->transaction) {
            StatusCode st = failure ? vxQueueBackOut(d->transaction) : vxQueueCommit(d->transaction);
            if (statusFailed(st)) {
                vxStatusIssue(0, st);
                if (failure) kept.push_back(d);
                if (statusIs(st, VX_E_QUEUE_OUTCOME_UNKNOWN) && !failure) {
                    vxMessageIssue(PUB_W_QUEUE_MAYBE_THERE, {pathInsertion(d)});
                    unknown = true;
                } else {
                    commitFailed = commitFailed || !failure;
                }
            } else if (!failure) {
                // A commit status can be nonzero without being a failure, such as a warning. The
                // last one is kept and becomes the result when nothing worse happened.
                lastCommit = st;
            }
            vxQueueEndTxn(d->transaction);
            d->transaction = 0;
        } else if (d->queue && failure && d->ended == 2) {
            // The queue handle is left set on purpose: the ordinary close further down then ends
            // it without the discard flag, so a package that may be whole is not taken off.
            vxMessageIssue(PUB_W_QUEUE_MAYBE_THERE, {pathInsertion(d)});
            unknown = true;
        } else if (d->queue && failure) {
            if (!discardPlain(d)) kept.push_back(d);
            // discardPlain has closed the queue whether or not the messages could be taken off, so
            // the handle is cleared to keep the close below from running on it a second time.
            d->queue = 0;
        }
        if (d->queue) {
            StatusCode st = vxQueueClose(d->queue, 0);
            if (statusIs(st, VX_E_QUEUE_OUTCOME_UNKNOWN) && !failure) {
                vxStatusIssue(0, st);
                vxMessageIssue(PUB_W_QUEUE_MAYBE_THERE, {pathInsertion(d)});
                unknown = true;
            } else if (statusFailed(st) && !failure && !closeFailure) {
                // The first close failure is the one returned; it is reported only by that return,
                // or at the end when an unknown outcome takes its place.
                closeFailure = st;
            }
        }
        d->queue = 0;
        // Reset with the handles, so that a later publish through the same record does not start
        // with the end state of this one.
        d->ended = 0;
    }
    // Disconnecting is a second pass, so every transaction is settled and every queue closed
    // before the first connection goes away.
    for (QueueDestination* d = first; d; d = msgputNextDestination(d)) {
        if (d->connection) vxQueueDisconnect(d->connection);
        d->connection = 0;
    }
    // Order of precedence for the result: an unknown outcome outranks even the failure that was
    // passed in, then come that failure, the first close failure, a failed commit, and last the
    // status of the last commit.
    if (unknown) {
        if (closeFailure) vxStatusIssue(0, closeFailure);   // a destination that failed is still named
        return PUB_E_QUEUE_OUTCOME_UNKNOWN;
    }
    if (failure) return failure;
    if (closeFailure) return closeFailure;
    return commitFailed ? PUB_E_QUEUE_COMMIT : lastCommit;
}

// A datetime of 0 means none is set and leaves every part at its initial value, which is how a
// package without an expiration is sent. Otherwise the value is split in two: the date half goes
// through a day number to year, month and day, the time half gives hour, minute and second.
void dateParts(double datetime, qmsg::DateParts& out) {
    out = {};
    if (datetime == 0) return;
    double time = vxDatetimeTimePart(datetime);
    vxDayNumberToYmd(vxDateToDayNumber(vxDatetimeDatePart(datetime)), &out.year, &out.month, &out.day);
    out.hour = vxTimeHour(time);
    out.minute = vxTimeMinute(time);
    out.seconds = vxTimeSecond(time);
}

// Lists the message types an entry is made of, for its header record. An HTML set has one code per
// piece, not per message: two bodies, a frame, pages and one frameset give meta, body, body,
// frame, pages, frameset. The tests on pathLength have to agree with those in writeHtmlSet, which
// decide what is really put. A kind outside the switch yields an empty list.
std::vector<int32_t> partCodes(const PublishEntry* e) {
    switch (entryKindOf(e->kind)) {
        case ENTRY_PACKAGE: return {qmsg::kNestedHeader};
        case ENTRY_DATASET: return {msgputIsCsvDataSet(e) ? qmsg::kBinaryFile : qmsg::kDataSet};
        case ENTRY_TEXT_FILE: return {qmsg::kTextFile};
        case ENTRY_BINARY_FILE: return {qmsg::kBinaryFile};
        case ENTRY_MDDB: return {qmsg::kMddb};
        case ENTRY_DMDB: return {qmsg::kDmdb};
        case ENTRY_FDB: return {qmsg::kFdb};
        case ENTRY_VIEW: return {qmsg::kView};
        case ENTRY_REFERENCE: return {qmsg::kReference};
        case ENTRY_CATALOG: return {qmsg::kCatalog};
        case ENTRY_VIEWER: return {qmsg::kViewer};
        case ENTRY_HTML: break;
    }
    if (e->kind != ENTRY_HTML) return {};
    std::vector<int32_t> codes{qmsg::kHtmlMeta};
    // A negative count is raised to 0 first; converted to size_t as it stands it would ask for a
    // huge number of codes.
    codes.insert(codes.end(), static_cast<size_t>(std::max(e->html.bodyCount, 0)), qmsg::kHtmlBody);
    if (e->html.frame.pathLength) codes.push_back(qmsg::kHtmlFrame);
    if (e->html.contents.pathLength) codes.push_back(qmsg::kHtmlContents);
    if (e->html.pages.pathLength) codes.push_back(qmsg::kHtmlPages);
    codes.insert(codes.end(), static_cast<size_t>(std::max(e->html.framesetCount, 0)), qmsg::kHtmlFrameset);
    return codes;
}

// Joins the destination's names with commas, so A and B become "A,B". The comma depends on text
// already collected, so an empty name at the start leaves no leading comma, and an empty chain
// gives an empty string.
std::string joinedNames(const QueueDestination* d) {
    std::string names;
    for (const DestinationListItem* i = d->head.names; i; i = i->next) {
        if (!names.empty()) names += ',';
        names.append(pubTextView(i->text, i->length));
    }
    return names;
}

// What one level of a package needs for writing. At the top the base id is the CORRELATIONID text
// or a fresh id; for a nested package it is the id of its slot in the parent, which the parent's
// header entry also carries and which so ties the two together.
struct PackageWrite {
    PublishRequest* request;
    QueuePublishContext* ctx;
    const uint8_t* baseId;
    int32_t baseIdLength;
    bool top;
};

// One header per destination, to that destination only, with sequence 0.
StatusCode writeHeaders(const PackageWrite& w, PublishPackage* package, const std::vector<uint8_t>& ids) {
    QueuePublishContext* ctx = w.ctx;
    const bool archive = w.request->mode != 0;
    uint8_t packageId[qmsg::kIdLength] = {};
    // Only the top header carries a package id of its own; a nested one sends zeros here and is
    // found through its base id.
    if (w.top) {
        int32_t n = 0;
        if (StatusCode st = vxQueueNewId(ctx->first->queue, packageId, &n)) return st;
    }
    // With a CORRELATIONID option the top-level headers carry it as a string property.
    MessageProperty user{};
    if (w.top && ctx->userCorrelation) {
        // The copy keeps the next pointer of the original property, so the rest of the chain still
        // follows when the copy takes its place after MSGTYPE.
        user = *ctx->correlation;
        user.kind = kQueuePropString;
        user.value = w.baseId;
        user.valueLength = w.baseIdLength;
        ctx->msgType->next = &user;
    } else {
        std::memset(ctx->correlationValue, 0, qmsg::kIdLength);
        std::memcpy(ctx->correlationValue, w.baseId, std::min<int32_t>(w.baseIdLength, qmsg::kIdLength));
        qmsg::setSequence(ctx->correlationValue, 0);
    }
    ctx->msgType->number = w.top ? qmsg::kPackageHeader : qmsg::kNestedHeader;
    StatusCode st = 0;
    double now = 0;
    vxDateTimeNow(&now);
    for (QueueDestination* d = ctx->first; d && st == 0; d = msgputNextDestination(d)) {
        qmsg::PackageHeader h;
        h.nested = !w.top;
        std::memcpy(h.packageId, packageId, sizeof packageId);
        dateParts(package->expiration, h.expiration);
        dateParts(now, h.creation);
        std::string names = joinedNames(d);
        h.names = names;
        h.description = pubTextView(package->description, package->descriptionLength);
        h.nameValue = pubTextView(package->nameValue, package->nameValueLength);
        h.abstract = pubTextView(package->abstract, package->abstractLength);
        if (archive) {
            qmsg::HeaderEntry e;
            e.wireType = qmsg::kWireArchive;
            std::memcpy(e.id, ids.data(), qmsg::kIdLength);
            e.version = kHighestEntryVersion;
            e.partCodes = {qmsg::kArchive};
            h.entries.push_back(e);
            h.partCount = 1;
        } else {
            int32_t entries = 0;
            msgputCountParts(package, d, &h.partCount, &entries);
            size_t slot = 0;
            // The slot advances for skipped entries too, exactly as in writeEntries. If the second
            // of three entries is refused, the third still takes its id from slot 2, the one its
            // messages were written under.
            for (PublishEntry* e = package->firstEntry; e; e = e->next, ++slot) {
                if (e->kind < 1 || e->kind > kEntryKindCount || !msgputAccepts(d, e, true)) continue;
                qmsg::HeaderEntry he;
                // A data set sent as CSV is announced as a binary file, in type, MIME type and
                // part codes, because msgputWriteEntry puts it with the binary file message type.
                he.wireType = msgputIsCsvDataSet(e) ? qmsg::wireTypeOfKind(ENTRY_BINARY_FILE) : qmsg::wireTypeOfKind(e->kind);
                std::memcpy(he.id, ids.data() + slot * qmsg::kIdLength, qmsg::kIdLength);
                he.version = e->version;
                he.description = pubTextView(e->description, e->descriptionLength);
                he.nameValue = pubTextView(e->nameValue, e->nameValueLength);
                he.mimeType = msgputIsCsvDataSet(e) ? std::string_view("application/x-comma-separated-values")
                                                    : pubTextView(e->mimeType, e->mimeTypeLength);
                he.partCodes = partCodes(e);
                h.entries.push_back(std::move(he));
            }
            if (w.top && entries == 0) vxMessageIssue(PUB_N_NO_ENTRIES, {pathInsertion(d)});
        }
        qmsg::GrowingBody body;
        qmsg::writeHeader(h, body);
        st = msgputPutBody(ctx, d, reinterpret_cast<const uint8_t*>(body.data().data()),
                           static_cast<int32_t>(body.data().size()));
    }
    // The loop above ends on a failed put without returning, so this line is reached either way.
    // It has to be: user is a local, and the chain would otherwise point at it after this function
    // is left.
    ctx->msgType->next = ctx->correlation;
    if (st || !w.top) return st;
    // The end message: the package id with sequence 0, empty body, to every destination. Put last
    // and looked for first, it makes the package whole; each destination notes whether it has it.
    msgputStartEntry(ctx, packageId, qmsg::kPackageEnd, 0);
    qmsg::setSequence(ctx->correlationValue, ctx->sequence++);
    for (QueueDestination* d = ctx->first; d; d = msgputNextDestination(d)) {
        st = msgputPutBody(ctx, d, ctx->buffer, 0);
        d->ended = st == 0 ? 1 : statusIs(st, VX_E_QUEUE_OUTCOME_UNKNOWN) ? 2 : 0;
        // Destinations after the failing one keep ended at 0. closeDestinations then discards
        // those and the ones marked 1, and spares only a destination marked 2.
        if (st) return st;
    }
    return 0;
}

StatusCode writePackage(const PackageWrite& w, PublishPackage* package);

// Writes each entry that at least one destination accepts. A nested package recurses with its slot
// id as base id, so all its messages, its header included, go out before the header of the package
// around it.
StatusCode writeEntries(const PackageWrite& w, PublishPackage* package, const std::vector<uint8_t>& ids) {
    size_t slot = 0;
    for (PublishEntry* e = package->firstEntry; e; e = e->next, ++slot) {
        const uint8_t* id = ids.data() + slot * qmsg::kIdLength;
        if (!msgputAnyAccepts(w.ctx->first, e)) continue;
        StatusCode st = 0;
        if (e->kind == ENTRY_PACKAGE) {
            PackageWrite nested{w.request, w.ctx, id, qmsg::kIdLength, false};
            st = writePackage(nested, e->nested.package);
        } else {
            st = msgputWriteEntry(w.request, e, id, w.ctx);
        }
        if (st) return st;
    }
    return 0;
}

// Makes the ids, writes the content, then the headers. That order matters: writeViewer and
// writeHtmlSet may change e->version, and writeHeaders copies the version into the header entry,
// so headers written first could announce an outdated one.
StatusCode writePackage(const PackageWrite& w, PublishPackage* package) {
    if (!package) return VX_E_NULL_OBJECT;
    const bool archive = w.request->mode != 0;
    int32_t parts = 0, entries = 0;
    if (archive) entries = 1;
    else msgputCountParts(package, nullptr, &parts, &entries);
    int32_t slots = 0;
    for (PublishEntry* e = package->firstEntry; e; e = e->next) ++slots;
    // One id per entry in the chain, refused ones included, and at least one, because archive mode
    // uses the first id even when the chain is empty.
    std::vector<uint8_t> ids(static_cast<size_t>(std::max(std::max(slots, entries), 1)) * qmsg::kIdLength, 0);
    for (size_t i = 0; i < ids.size(); i += qmsg::kIdLength) {
        int32_t n = 0;
        if (StatusCode st = vxQueueNewId(w.ctx->first->queue, ids.data() + i, &n)) return st;
    }
    w.ctx->sequence = 0;
    StatusCode st = archive ? msgputWriteArchive(w.request, ids.data(), w.ctx) : writeEntries(w, package, ids);
    if (st) return st;
    return writeHeaders(w, package, ids);
}

// While it lives a stop signal waits: the puts notice it (msgputPutBody) and the publish takes off
// what it put before the run ends.
struct StopWait {
    StopWait() { vxStopHold(1); }
    ~StopWait() { vxStopHold(0); }
    StopWait(const StopWait&) = delete;
    StopWait& operator=(const StopWait&) = delete;
};

// The line of a publish a stop ended: what it put is gone, or where it is left.
StatusCode sayStopped(QueueDestination* first, const std::vector<QueueDestination*>& kept) {
    if (!kept.empty()) {
        for (QueueDestination* d : kept) vxMessageIssue(PUB_E_QUEUE_STOPPED_LEFT, {pathInsertion(d)});
        return PUB_E_QUEUE_STOPPED_LEFT;
    }
    std::string paths;
    for (QueueDestination* d = first; d; d = msgputNextDestination(d))
        paths.append(paths.empty() ? "" : ", ").append(pubTextView(d->queuePath, d->queuePathLength));
    vxMessageIssue(PUB_E_PUBLISH_STOPPED, {insText(paths.data(), static_cast<int32_t>(paths.size()))});
    return PUB_E_PUBLISH_STOPPED;
}

}  // namespace

StatusCode msgputPublish(void*, PublishRequest* request) {
    auto* first = static_cast<QueueDestination*>(request->destinations);
    if (!first) return PUB_E_NO_DESTINATION;
    // Loaded before anything is opened, so this return and the one above have nothing to close.
    if (vxServiceGroupLoad(kQueueServiceId, "QUEUEDRV", 2) != 0) return PUB_E_NOMEM;
    // Declared ahead of the first open and destroyed after the return value is worked out, so the
    // hold also covers backing out, closing and the closing message.
    StopWait stops;
    StatusCode failure = 0;
    // Opening stops at the first failure. Destinations not reached keep zero handles, and
    // closeDestinations does nothing to them.
    for (QueueDestination* d = first; d && !failure; d = msgputNextDestination(d)) failure = openDestination(d);
    QueuePublishContext* ctx = nullptr;
    if (!failure) failure = msgputContextCreate(request->allocator, first, vxTaskSession(qelControl()->rootTask), &ctx);
    uint8_t ownId[16] = {};
    if (!failure) {
        auto* option = static_cast<CorrelationOption*>(request->optionRecord);
        PackageWrite w{request, ctx, ownId, 16, true};
        if (option && option->length > 0) {
            ctx->userCorrelation = 1;
            w.baseId = reinterpret_cast<const uint8_t*>(option->value);
            w.baseIdLength = option->length;
        } else {
            int32_t n = 0;
            failure = vxQueueNewId(first->queue, ownId, &n);
        }
        if (!failure) failure = writePackage(w, request->package);
    }
    // The writers end first because the catalog task record they may have left open is reached
    // through ctx. When an open failed, ctx is still null at both calls.
    msgputWritersEnd(ctx);
    msgputContextFree(ctx);
    std::vector<QueueDestination*> kept;
    StatusCode st = closeDestinations(first, failure, kept);
    // An unknown outcome replaces the failure in st, so the comparison keeps sayStopped from
    // reporting the messages as gone when a destination may hold the whole package.
    return failure == PUB_E_PUBLISH_STOPPED && st == failure ? sayStopped(first, kept) : st;
}
