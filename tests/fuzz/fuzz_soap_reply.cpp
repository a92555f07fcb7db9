// SOAP replies: any body parses or fails with a status, and the handlers only ever see texts
// of the lengths they are given. The handlers keep the first error code and text as the
// SharePoint transports do, and the first byte picks a start element that stops the parse.
#include <cstdlib>
#include <string>
#include "host/ext_xml/reply_parser.h"
#include "tests/fuzz/fuzz_host.h"

namespace {
struct Kept {
    XmlHandlers h{};
    int state = 0, starts = 0, stopAt = 0;
    std::string code, text;
};
bool named(const char* l, int64_t n, const char* want) {
    return std::string(l, static_cast<size_t>(n)) == want;
}
StatusCode onStart(XmlHandlers* self, const char*, int64_t, const char*, int64_t, const char* l, int64_t ll,
                   const char* q, int64_t ql, int32_t count, int32_t, const XmlAttributeRecord* a) {
    auto* k = reinterpret_cast<Kept*>(self);
    if (ll < 0 || ql < 0 || count < 0 || (count > 0 && !a)) std::abort();
    volatile char touch = 0;
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < a[i].nameLength; ++j) touch ^= a[i].name[j];
        for (int j = 0; j < a[i].valueLength; ++j) touch ^= a[i].value[j];
    }
    for (int64_t j = 0; j < ql; ++j) touch ^= q[j];
    k->state = named(l, ll, "ErrorCode") ? 1 : named(l, ll, "ErrorText") ? 2 : 0;
    return ++k->starts == k->stopAt ? 0x803fc002u : 0;
}
StatusCode onEnd(XmlHandlers* self, const char*, int64_t, const char*, int64_t, const char*, int64_t) {
    reinterpret_cast<Kept*>(self)->state = 0;
    return 0;
}
StatusCode onText(XmlHandlers* self, const char* t, int64_t n) {
    auto* k = reinterpret_cast<Kept*>(self);
    if (n < 0 || (n > 0 && !t)) std::abort();
    if (k->state == 1 && k->code.empty()) k->code.assign(t, static_cast<size_t>(n));
    if (k->state == 2 && k->text.empty()) k->text.assign(t, static_cast<size_t>(n));
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzHost();
    if (size == 0 || size > (1u << 20)) return 0;
    Kept k;
    k.stopAt = data[0] & 0x0f;
    k.h.onStartElement = reinterpret_cast<void*>(&onStart);
    k.h.onEndElement = reinterpret_cast<void*>(&onEnd);
    k.h.onCharacters = reinterpret_cast<void*>(&onText);
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    StatusCode st = qelnet::soapParseReply(body, (data[0] & 0x10) ? 29 : kEncodingUtf8, &k.h, nullptr);
    if (st != 0 && st != 0x803fc002u && !statusFailed(st)) std::abort();
    return 0;
}
