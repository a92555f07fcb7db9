// The XML reply reader's bounds guard: with small limits (so inputs reach them), the bytes fed
// whole, cut in three at places the input chooses and one at a time (where no run of a tag is
// taken at once) must give the same pieces to the parser and the same verdict; then the reply
// goes through the reader fed as it arrives and the tree parser.
#include <string>
#include <string_view>
#include <vector>
#include "host/ext_xml/reply_parser.h"
#include "host/ext_xml/xml_bounds.h"
#include "host/net_shared/xml_document.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

struct Verdict {
    std::string parsed;   // what the parser would see, joined
    std::string why;
    bool ok = true;
};

Verdict guarded(const std::vector<std::string_view>& pieces, const qelnet::XmlLimits& limits) {
    qelnet::XmlBoundsGuard guard(limits);
    Verdict v;
    auto keep = [&](std::string_view piece) {
        v.parsed.append(piece);
        return true;
    };
    for (std::string_view p : pieces)
        if (!(v.ok = guard.feed(p, keep))) break;
    if (v.ok) guard.finish(keep);
    v.why = guard.why();
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzHost();
    if (size < 2) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    size_t a = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    size_t b = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);
    if (a > b) std::swap(a, b);
    qelnet::XmlLimits small;
    small.depth = 8;
    small.name = 16;
    small.attributes = 4;
    small.value = 32;
    small.markup = 128;
    Verdict whole = guarded({bytes}, small);
    Verdict cut = guarded({bytes.substr(0, a), bytes.substr(a, b - a), bytes.substr(b)}, small);
    std::vector<std::string_view> bytewise;
    for (size_t i = 0; i < bytes.size(); ++i) bytewise.push_back(bytes.substr(i, 1));
    Verdict single = guarded(bytewise, small);
    // Where the reply is cut changes nothing the parser sees or the guard decides.
    for (const Verdict* other : {&cut, &single})
        if (whole.ok != other->ok || whole.why != other->why || (whole.ok && whole.parsed != other->parsed))
            __builtin_trap();

    XmlHandlers none{};
    std::vector<std::string_view> pieces{bytes.substr(0, a), bytes.substr(a, b - a), bytes.substr(b)};
    (void)qelnet::soapParseReplyPieces(pieces, kEncodingUtf8, &none, nullptr);
    XmlDocument* doc = nullptr;
    if (qelnet::parseXml(bytes, kEncodingUtf8, 0, nullptr, &doc) == 0 && doc) doc->release(doc);
    return 0;
}
