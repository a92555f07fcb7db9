// A PROPFIND reply walked as it arrives: the bytes cut in two at a place the input chooses and
// parsed through the SAX reader into the multistatus walker, one response at a time.
#include <string>
#include <string_view>
#include <vector>
#include "host/ext_xml/reply_parser.h"
#include "webio/dav_property_set.h"
#include "webio/multistatus.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

StatusCode touch(void* context, const DavReplyResponse& r) {
    auto* total = static_cast<size_t*>(context);
    *total += r.href.size();
    for (const DavReplyProperty& p : r.properties) {
        *total += p.name.size() + p.ns.size();
        for (const DavReplyValue& v : p.values) *total += v.text.size();
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzHost();
    if (size == 0) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    static char uri[] = "urn:x";
    static NameValuePair extra{};
    extra.valueCount = 1;
    extra.values[0].text = uri;
    extra.values[0].length = 5;
    size_t total = 0;
    DavMultistatusStream walk(davprop::kNamespace, &extra, &touch, &total);
    std::vector<std::string_view> pieces{bytes.substr(0, cut), bytes.substr(cut)};
    if (qelnet::soapParseReplyPieces(pieces, kEncodingUtf8, &walk, nullptr) == 0) walk.walker.finish("http://h/p/");
    return 0;
}
