// Archives at HTTP(S) locations: downloaded into a local temporary archive before it is read,
// uploaded with PUT after it is written, removed with DELETE. Logins of an authentication
// domain are tried one after the other with HEAD.
#include "archive/transfer_common.h"
#include "archive/transfer_http.h"
#include "common/byte_digest.h"
#include "common/http_wait.h"
#include "common/services/http_flags.h"

using namespace arcimpl;
using namespace arcnet;

namespace {

struct WaitObject {
    ArchiveState* s;
    NVXHttpWaitCB* wait = nullptr;
    explicit WaitObject(ArchiveState* state) : s(state) {}
    StatusCode create() {
        wait = static_cast<NVXHttpWaitCB*>(s->allocator->alloc(s->allocator, sizeof(NVXHttpWaitCB), kAllocZero));
        if (!wait) return VX_E_NOMEM;
        return pubHttpWaitCreate(wait);
    }
    ~WaitObject() {
        if (!wait) return;
        pubHttpWaitDestroy(wait);
        s->allocator->free(s->allocator, wait, sizeof(NVXHttpWaitCB), 0);
    }
};

struct RequestHolder {
    HttpRequest* request = nullptr;
    ~RequestHolder() {
        if (request) request->release(request);
    }
};

// A request for the location; journal: where its exchange says a failure (null: the caller's
// to say).
HttpRequest* createRequest(ArchiveState* s, NVXHttpWaitCB* wait, Journal* journal) {
    ArchiveShared* b = s->block;
    HttpRequestDesc d{};
    d.url = s->locationUrl.data;
    d.urlLength = s->locationUrl.length;
    if (textSet(s->httpProxyUrl)) {
        d.proxyUrl = s->httpProxyUrl.data;
        d.proxyUrlLength = s->httpProxyUrl.length;
    }
    if (textSet(s->httpUser)) {
        d.user = s->httpUser.data;
        d.userLength = s->httpUser.length;
    }
    if (textSet(s->httpPassword)) {
        d.password = s->httpPassword.data;
        d.passwordLength = s->httpPassword.length;
    }
    d.debug = s->debug;
    d.traceTarget = s->debug && b->kernel ? b->kernel->journalParent : nullptr;
    d.wait = wait;
    d.sessionEncoding = sessionEncoding();
    d.flags = kHttpRequestFlags;
    d.client = nullptr;
    return b->http->createRequest(b->http, &d, journal, 0);
}

// A failed send: at HTTP level it is reported like a bad status, otherwise as it stands.
StatusCode sendFailure(ArchiveState* s, HttpRequest* r, StatusCode st, const char* label, int32_t httpStatus) {
    if (statusIs(st, PUB_E_HTTP_LEVEL)) return reportHttpStatus(s, r, label, httpStatus);
    return journalled(s, st, {insText(label, static_cast<int64_t>(std::strlen(label)))});
}

// One request for the location; with domain logins and no user of its own, the first login
// that HEAD does not answer with 401 stays in the state with its request.
StatusCode makeRequest(ArchiveState* s, NVXHttpWaitCB* wait, RequestHolder& out) {
    if (textSet(s->httpUser) || textSet(s->httpPassword) || s->loginCount <= 0) {
        out.request = createRequest(s, wait, s->block->journal);
        return out.request ? 0 : arcJournalFailure(s->block->journal);
    }
    RequestHolder refused;   // kept for the reason phrase of the last 401
    int32_t httpStatus = 0;
    for (int32_t i = 0; i < s->loginCount; ++i) {
        if (StatusCode st = takeLogin(s, i, &s->httpUser, &s->httpPassword)) return st;
        RequestHolder r;
        r.request = createRequest(s, wait, s->block->journal);
        if (!r.request) return arcJournalFailure(s->block->journal);
        StatusCode st = r.request->sendHead(r.request, &httpStatus);
        if (st) return sendFailure(s, r.request, st, "HTTP HEAD", httpStatus);
        if (httpStatus != 401) {
            out.request = r.request;
            r.request = nullptr;
            return 0;
        }
        arcFreeText(s->allocator, &s->httpUser);
        arcFreeText(s->allocator, &s->httpPassword, true);
        std::swap(refused.request, r.request);
    }
    return reportHttpStatus(s, refused.request, "HTTP HEAD", httpStatus);
}

}  // namespace

StatusCode arcHttpGetToFile(void* record, const void* data, int64_t length, uint8_t final) {
    auto* r = static_cast<ArcHttpGetSink*>(record);
    if (final) {
        if (r->file) {
            StatusCode st = vxFileClose(r->file);
            r->file = nullptr;
            if (st) {
                r->failure = st;
                return PUB_E_HTTP_BODY;
            }
        }
        return 0;
    }
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        int32_t n = static_cast<int32_t>(std::min<int64_t>(length, r->chunk));
        if (StatusCode st = vxFileWrite(r->file, p, n)) {
            r->failure = st;
            return PUB_E_HTTP_BODY;
        }
        p += n;
        length -= n;
    }
    return 0;
}

StatusCode arcReadFileBody(void* record, const void** data, int64_t* length) {
    auto* r = static_cast<ArcFileProducer*>(record);
    int32_t n = 0;
    StatusCode st = vxFileRead(r->file, r->buffer, r->chunk, &n);
    if (statusIs(st, VX_S_END_OF_DATA) && n == 0) return PUB_CB_END_OF_DATA;
    if (st && !statusIs(st, VX_S_END_OF_DATA)) {
        r->failure = st;
        return PUB_E_HTTP_BODY;
    }
    *data = r->buffer;
    *length = n;
    r->digest = pubByteDigest(r->digest, r->buffer, n);
    r->handed += n;
    return 0;
}

StatusCode arcOpenHttpLocation(ArchiveState* s) {
    Uri* uri = s->locationUri;
    if (!uri) return VX_E_BAD_ARGUMENT;
    s->locationKind = uri->kind == kUriKindHttps ? kArcLocationHttps : kArcLocationHttp;
    if (s->mode == kArcModeWrite || s->mode == kArcModeRead)
        if (StatusCode st = arcCreateTempArchive(s)) return st;
    if (s->mode == kArcModeWrite) {
        if (StatusCode st = buildTarget(s, "?#", true, &s->targetUri)) return st;
        std::string url;
        if (StatusCode st = uriText(s, s->targetUri, url)) return st;
        return arcSetText(s->allocator, &s->locationUrl, url.data(), static_cast<int32_t>(url.size()));
    }
    std::string url;
    if (StatusCode st = uriText(s, uri, url)) return st;
    if (!endsWithQpk(url)) url += ".qpk";
    if (StatusCode st = arcSetText(s->allocator, &s->locationUrl, url.data(), static_cast<int32_t>(url.size()))) return st;
    if (s->mode != kArcModeRead) return 0;

    ArcHttpGetSink sink{};
    sink.sink = &arcHttpGetToFile;
    StatusCode st = arcOpenTempPackageFile(s->fileref, &sink.file, s->session, s->physicalPath.data,
                                           s->physicalPath.length, 1, 0);
    if (st) return st;
    int32_t recordLength = 0;
    if (vxFileInfoGet(sink.file, nullptr, s->session, kFileInfoRecordLength, 0, &recordLength) || recordLength <= 0)
        recordLength = kDefaultChunk;
    sink.chunk = recordLength;
    {
        WaitObject wait(s);
        RequestHolder r;
        int32_t httpStatus = 0;
        st = arcLoadNetExtensions(s->block);
        if (!st) st = wait.create();
        if (!st) st = makeRequest(s, wait.wait, r);
        if (!st) {
            st = r.request->sendGet(r.request, 0, 0, 0, &httpStatus, reinterpret_cast<BodySink*>(&sink));
            if (st == PUB_E_HTTP_BODY && sink.failure) {
                st = journalled(s, sink.failure, {insText("HTTP GET", 8)});
            } else if (st) {
                st = sendFailure(s, r.request, st, "HTTP GET", httpStatus);
            } else if (httpStatus > 299) {
                st = reportHttpStatus(s, r.request, "HTTP GET", httpStatus);
            }
        }
    }
    HoldGuard hold;
    if (sink.file) vxFileClose(sink.file);
    if (st) removeLocalCopy(s);   // nothing half-downloaded stays behind
    return st;
}

namespace {

// What a PUT handed out: its digest and length, and the local file's size.
struct SentBody {
    uint64_t digest = kByteDigestStart;
    int64_t bytes = 0;
    int64_t size = -1;
};

// A GET body reduced to its digest and length.
struct DigestSink {
    BodySink base;
    uint64_t digest = kByteDigestStart;
    int64_t bytes = 0;
    static StatusCode consume(BodySink* self, const void* data, int64_t length, uint8_t) {
        auto* d = reinterpret_cast<DigestSink*>(self);
        if (data && length > 0) {
            d->digest = pubByteDigest(d->digest, data, length);
            d->bytes += length;
        }
        return 0;
    }
};

// A PUT whose answer did not come (none, or a 5xx) may have stored the archive: the location is
// read back (asked again after a pause, as the server may still be finishing), and holding the
// very bytes sent, it was stored. The GET says nothing of its own failure: the PUT's stands.
bool storedAsSent(ArchiveState* s, NVXHttpWaitCB* wait, const SentBody& sent) {
    if (sent.size < 0 || sent.bytes != sent.size) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) vxSleep(100 << attempt, 0, 0);
        RequestHolder r;
        r.request = createRequest(s, wait, nullptr);
        if (!r.request) return false;
        r.request->expectBody(r.request, sent.size);
        DigestSink sink{{&DigestSink::consume}};
        int32_t status = 0;
        if (r.request->sendGet(r.request, 0, 0, 0, &status, &sink.base) == 0 && status == 200 &&
            sink.bytes == sent.bytes && sink.digest == sent.digest)
            return true;
    }
    return false;
}

}  // namespace

// The local archive file as one PUT, from its start; its HTTP status in *httpStatus, what went
// in *sent.
static StatusCode putArchiveFile(ArchiveState* s, HttpRequest* request, int32_t* httpStatus, SentBody* sent) {
    ArcFileProducer producer{};
    producer.produce = &arcReadFileBody;
    producer.digest = kByteDigestStart;
    FileOpenBlock open{};
    open.mode = 0x9011;
    open.dataForm = kFileFormBinary;
    open.recordLength = kDefaultChunk;
    open.recordForm = kFileRecordBinary;
    StatusCode st = vxFileOpen(&producer.file, s->fileref, s->session, &open);
    if (st) return st;
    ExtFileInfo info{};
    int64_t size = 0;
    int32_t chunk = kDefaultChunk;
    if (vxFileInfoGet(producer.file, nullptr, s->session, kFileInfoGeneral, 0, &info) == 0) {
        if (info.recordLength > 0) chunk = info.recordLength;
        size = info.size;
    }
    producer.chunk = chunk;
    producer.buffer = static_cast<char*>(s->allocator->alloc(s->allocator, chunk, 0));
    if (!producer.buffer) {
        st = VX_E_NOMEM;
    } else {
        // The body length is 64 bits wide: archives of 4 GiB and more go out whole.
        st = request->sendPut(request, u"application/zip", 15, 0, size, 0, 0, httpStatus,
                              reinterpret_cast<BodyProducer*>(&producer));
        *sent = {producer.digest, producer.handed, size};
        if (st == PUB_E_HTTP_BODY && producer.failure) {
            vxStatusCauseSet(journalled(s, PUB_E_HTTP_BODY, {insText("HTTP PUT", 8)}));
            st = producer.failure | kStatusFollowOnBit;
        } else if (st) {
            st = sendFailure(s, request, st, "HTTP PUT", *httpStatus);
        }
        s->allocator->free(s->allocator, producer.buffer, chunk, 0);
    }
    HoldGuard hold;
    vxFileClose(producer.file);
    return st;
}

StatusCode arcFinishHttp(ArchiveState* s) {
    if (s->modeBeforeCleanup == kArcModeWrite) {
        // A failed publish: nothing reached the server; only our local copy goes.
        closeArchive(s);
        removeLocalCopy(s);
        return 0;
    }
    if (s->mode == kArcModeRead) return 0;
    StatusCode st = 0;
    WaitObject wait(s);
    RequestHolder r;
    int32_t httpStatus = 0;
    st = wait.create();
    if (!st) st = arcLoadNetExtensions(s->block);
    if (!st) st = makeRequest(s, wait.wait, r);
    if (s->mode == kArcModeDelete) {
        if (!st) {
            st = r.request->sendDelete(r.request, 0, 0, &httpStatus);
            if (st) st = sendFailure(s, r.request, st, "HTTP DELETE", httpStatus);
            else if (httpStatus >= 300) st = reportHttpStatus(s, r.request, "HTTP DELETE", httpStatus);
        }
        HoldGuard hold;
        closeArchive(s);
        removeLocalCopy(s);
        return st;
    }
    if (st) {
        removeLocalCopy(s);
        return st;
    }
    SentBody sent;
    st = putArchiveFile(s, r.request, &httpStatus, &sent);
    // A 417 refused the expectation after some of the body went (the server waits for the body
    // before it answers): nothing was stored, and the server is not asked to expect again.
    if (!st && httpStatus == 417) st = putArchiveFile(s, r.request, &httpStatus, &sent);
    const bool unanswered = st ? statusIs(st, VX_E_HTTP_TRANSFER) || statusIs(st, VX_E_HTTP_CUT_SHORT) : httpStatus >= 500;
    if (unanswered && storedAsSent(s, wait.wait, sent)) {
        st = 0;
        httpStatus = 201;
    }
    if (!st && httpStatus > 299) st = reportHttpStatus(s, r.request, "HTTP PUT", httpStatus);
    // The local copy stays while its fileref does (a publish in archive mode hands both on);
    // it is a temporary file that goes with the fileref.
    if (st) removeLocalCopy(s);
    return st;
}
