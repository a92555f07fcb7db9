// PROPFIND replies from a server: the multistatus walk, the name/value text of foreign
// properties, and every href made into a URL and an entry name.
#include <cstring>
#include <string>
#include <vector>
#include "common/shown_text.h"
#include "webio/dav_hrefs.h"
#include "webio/multistatus.h"
#include "webio/dav_property_set.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

XmlExtension* xmlExtension() {
    static XmlExtension* xml = [] {
        HostControlBlock* c = fuzzHost().control();
        HostExtension* ext = nullptr;
        c->kernel->loadExtension(c->kernel, u"vxexml", 6, nullptr, &ext);
        return reinterpret_cast<XmlExtension*>(ext);
    }();
    return xml;
}

struct Reader {
    XmlReader r;
    const uint8_t* data;
    size_t size;
    bool done;
};

StatusCode readAll(XmlReader* self, const char** d, int64_t* n) {
    auto* rd = reinterpret_cast<Reader*>(self);
    if (rd->done) return PUB_CB_END_OF_DATA;
    rd->done = true;
    *d = reinterpret_cast<const char*>(rd->data);
    *n = static_cast<int64_t>(rd->size);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    XmlExtension* xml = xmlExtension();
    if (!xml) return 0;
    Reader reader{{nullptr, nullptr, readAll}, data, size, false};
    XmlDocument* doc = nullptr;
    if (xml->parseDocument(xml, kEncodingUtf8, 0, 0, nullptr, &reader.r, &doc) != 0 || !doc) return 0;
    // A second namespace asked for, as NAMESPACES gives it.
    static char uri[] = "urn:x";
    static NameValuePair extra{};
    extra.valueCount = 1;
    extra.values[0].text = uri;
    extra.values[0].length = 5;
    DavReplyList responses;
    webParseMultistatus("http://h/p/", doc, davprop::kNamespace, &extra, responses);
    FuzzAllocator a;
    char* text = nullptr;
    int32_t length = 0;
    for (const DavReplyResponse& r : responses) {
        std::string url = webHrefUrl("http://h:1/p/", r.href);
        std::string name = webLastSegment(r.href);
        // A name passed as safe is one segment of UTF-8 without NUL; a refused one says why.
        const std::string why = webNameFault(name);
        if (why.empty() != webSafeName(name)) std::abort();
        if (why.empty() && (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
                            pubFirstInvalidUtf8(name) != std::string::npos || name == ".." || name.empty()))
            std::abort();
        (void)webSameResource(r.href, "http://h:1/p/");
        (void)webMemberHref("http://h:1/p/", r.href);
        for (const DavReplyProperty& p : r.properties) {
            (void)webLookupProperty(p.name);
            if (webAppendNameValue(&a, p, &text, &length) != 0) break;
        }
    }
    if (text) a.free(&a, text, length, 0);
    doc->release(doc);
    a.expectEmpty();
    return 0;
}
