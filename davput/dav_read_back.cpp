// Read-backs of changes inside this publish's own staging whose answers were lost.
#include "davput/dav_read_back.h"
#include "common/host_services.h"
#include "davput/dav_properties.h"
#include "davput/dav_staging.h"

namespace {

constexpr uint64_t kDigestStart = 14695981039346656037ull;   // FNV-1a, 64 bits
constexpr uint64_t kDigestPrime = 1099511628211ull;

uint64_t digestOf(uint64_t digest, const void* data, int64_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (int64_t i = 0; i < length; ++i) digest = (digest ^ p[i]) * kDigestPrime;
    return digest;
}

StatusCode produceDigested(BodyProducer* self, const void** data, int64_t* length) {
    auto* p = reinterpret_cast<DavDigestProducer*>(self);
    StatusCode st = p->inner->produce(p->inner, data, length);
    if (st == 0 && *data && *length > 0) {
        p->digest = digestOf(p->digest, *data, *length);
        p->bytes += *length;
    }
    return st;
}

struct DigestSink {
    BodySink base;
    uint64_t digest = kDigestStart;
    int64_t bytes = 0;
};

StatusCode consumeDigested(BodySink* self, const void* data, int64_t length, uint8_t) {
    auto* s = reinterpret_cast<DigestSink*>(self);
    if (data && length > 0) {
        s->digest = digestOf(s->digest, data, length);
        s->bytes += length;
    }
    return 0;
}

}  // namespace

DavDigestProducer::DavDigestProducer(BodyProducer* source) : inner(source), digest(kDigestStart) {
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

int32_t davMkcolLookedUp(DavHttp& http, const std::string& url) {
    DavExisting there;
    if (davProbeUrl(http, url, &there) != 0 || !there.exists) return 0;
    const bool bare = there.collection && there.type.empty() && !there.htmlSet && !there.incomplete;
    return bare ? 201 : 405;
}
