// WebDAV multistatus replies: any bytes the XML extension accepts are walked for statuses,
// positions and what an existing URL holds without a crash, and a stored position never comes
// out negative or past its bound.
#include <cstdlib>
#include "common/host_services.h"
#include "davput/dav_properties.h"
#include "tests/fuzz/fuzz_host.h"

// Parses the input as XML and, if a document results, checks its statuses, looks up each listed
// position and reads what an existing URL holds. Input the parser refuses ends the run quietly.
// The extension and journal are opened once and reused by later inputs, while the document is
// released after the last walk.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static XmlExtension* xml = [] {
        HostKernel* kernel = fuzzHost().control()->kernel;
        HostExtension* ext = nullptr;
        if (kernel->loadExtension(kernel, u"vxexml", 6, nullptr, &ext) != 0 || !ext) std::abort();
        return reinterpret_cast<XmlExtension*>(ext);
    }();
    static Journal* journal = vxJournalOpen(fuzzHost().control()->kernel->journalParent, "fuzz journal");
    if (size > (1u << 20)) return 0;
    struct Reader {
        XmlReader base;
        const char* data;
        int64_t size;
        bool done;
    } reader{{nullptr, nullptr,
              [](XmlReader* self, const char** out, int64_t* length) -> StatusCode {
                  // The cast back holds because base is the first member of Reader, so both share
                  // one address.
                  auto* r = reinterpret_cast<Reader*>(self);
                  // The first call hands out the whole input; without this flag the parser would
                  // get the same bytes again.
                  if (r->done) return PUB_CB_END_OF_DATA;
                  r->done = true;
                  *out = r->data;
                  *length = r->size;
                  return 0;
              }},
             reinterpret_cast<const char*>(data), static_cast<int64_t>(size), false};
    XmlDocument* doc = nullptr;
    if (xml->parseDocument(xml, kEncodingUtf8, 0, 0, journal, &reader.base, &doc) != 0 || !doc) return 0;
    davCheckMultistatus(doc, journal);
    std::vector<DavPositionItem> items;
    bool found = false;
    davPositionsOfReply(doc, &items, &found);
    for (const DavPositionItem& item : items) {
        int32_t position = davLookupPosition(items, item.path, -1);
        // -1 is the fallback given to the lookup, so it passes; -2 or 1000000001 aborts.
        if (position < -1 || position > 1000000000) std::abort();
    }
    DavExisting existing;
    davExistingOfReply(doc, &existing);
    doc->release(doc);
    return 0;
}
