// What the HTTP benchmarks share: a body producer that hands a string over in one block, once,
// as the transports' producers hand a file that cannot be read twice, and a PUT made as the
// transports make one (a new request of the session's client).
#pragma once
#include <string>
#include "common/services/net_types.h"
#include "tests/support/request_desc.h"

struct BenchProducer : BodyProducer {
    const std::string* body;
    bool done = false;
    explicit BenchProducer(const std::string* b) : body(b) {
        produce = [](BodyProducer* self, const void** out, int64_t* length) -> StatusCode {
            auto* p = static_cast<BenchProducer*>(self);
            if (p->done) return PUB_CB_END_OF_DATA;
            p->done = true;
            *out = p->body->data();
            *length = static_cast<int64_t>(p->body->size());
            return 0;
        };
    }
};

// A PUT of `body` to `url` with an optional login: true when it was answered 2xx.
inline bool benchPut(HttpExtension* http, HttpClient* client, const std::string& url, const std::string& body,
                     const std::string& user = {}, const std::string& password = {}) {
    HttpRequestDesc d = nettest::requestDesc(url, user, password);
    d.client = client;
    HttpRequest* r = http->createRequest(http, &d, nullptr, 0);
    if (!r) return false;
    BenchProducer p(&body);
    int32_t status = 0;
    bool ok = r->sendPut(r, u"application/octet-stream", 24, 0, static_cast<int64_t>(body.size()), 0, 0, &status, &p) == 0 &&
              status >= 200 && status < 300;
    r->release(r);
    return ok;
}
