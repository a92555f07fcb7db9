// Read-backs of changes inside this publish's own staging whose answers were lost.
#include "davput/dav_read_back.h"
#include "common/byte_digest.h"
#include "common/host_services.h"
#include "davput/dav_properties.h"
#include "davput/dav_staging.h"

namespace {

StatusCode produceDigested(BodyProducer* self, const void** data, int64_t* length) {
    auto* p = reinterpret_cast<DavDigestProducer*>(self);
    StatusCode st = p->inner->produce(p->inner, data, length);
    if (st == 0 && *data && *length > 0) {
        p->digest = pubByteDigest(p->digest, *data, *length);
        p->bytes += *length;
    }
    return st;
}

struct DigestSink {
    BodySink base;
    uint64_t digest = kByteDigestStart;
    int64_t bytes = 0;
};

StatusCode consumeDigested(BodySink* self, const void* data, int64_t length, uint8_t) {
    auto* s = reinterpret_cast<DigestSink*>(self);
    if (data && length > 0) {
        s->digest = pubByteDigest(s->digest, data, length);
        s->bytes += length;
    }
    return 0;
}

}  // namespace

DavDigestProducer::DavDigestProducer(BodyProducer* source) : inner(source), digest(kByteDigestStart) {
    base.produce = &produceDigested;
}

bool davStoredAsSent(DavHttp& http, const std::string& url, const DavDigestProducer& sent) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) vxSleep(100 << attempt, 0, 0);
        DavRequest r(http.request(url));
        if (!r) return false;
        DigestSink sink;
        sink.base.consume = &consumeDigested;
        int32_t status = 0;
        if (r->sendGet(r.r, 0, 0, 0, &status, &sink.base) == 0 && status == 200 && sink.bytes == sent.bytes &&
            sink.digest == sent.digest)
            return true;
    }
    return false;
}

namespace {

// A MKCOL whose answer was lost, answered by what the URL holds: 201 for a bare collection
// (the one it made), 405 for anything else there, 0 when nothing is there or it cannot be seen.
int32_t mkcolLookedUp(DavHttp& http, const std::string& url) {
    DavExisting there;
    if (davProbeUrl(http, url, &there) != 0 || !there.exists) return 0;
    const bool bare = there.collection && there.type.empty() && !there.htmlSet && !there.incomplete;
    return bare ? 201 : 405;
}

}  // namespace

StatusCode davSendMkcol(DavHttp& http, HttpRequest* r, const std::string& url, int32_t* status) {
    StatusCode st = r->sendMkcol(r, 0, 0, status);
    // A MKCOL sent again meets the first one's collection: 405, looked up as well.
    for (int attempt = 0; http.inOwnArea(url) && (st != 0 || *status >= 500 || (attempt > 0 && *status == 405));
         ++attempt) {
        if (int32_t found = mkcolLookedUp(http, url)) {
            *status = found;
            return 0;
        }
        if (!davAskAgain(attempt, st, st != 0 ? 0 : 500)) break;
        st = r->sendMkcol(r, 0, 0, status);
    }
    return st;
}
