// Replies of the SharePoint retrieval transport: list rows, paging and error elements, and the
// Stream of GetItem decoded into a sink as it comes (and checked against the listing's size).
// Any body parses or fails with a status; base64 decoded in two pieces split anywhere gives
// what it gives in one. The same bytes as a package folder's completion mark.
#include <cstdlib>
#include <string>
#include <vector>
#include "webio/body_sinks.h"
#include "host/ext_xml/reply_parser.h"
#include "siteget/site_requests.h"
#include "webio/site_mark.h"
#include "tests/fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzHost();
    if (size < 2 || size > (1u << 20)) return 0;
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<SiteListRow> rows;
    DavMemorySink sink;
    sink.limit = 1 << 22;
    SiteReply reply;
    sitegetInitReply(reply);
    reply.rows = &rows;
    reply.sink = &sink.head;
    reply.sinkKept = &sink.kept;
    // Half the inputs are checked against what a listing said of the item.
    SiteStamp listed{"1", "1", data[0] >> 1};
    if (data[0] & 1) reply.expected = &listed;
    StatusCode st = qelnet::soapParseReply(body, kEncodingUtf8, &reply.handlers, nullptr);
    if (st != 0 && !statusFailed(st)) std::abort();
    if (reply.expected && st == 0 && reply.sawStream && reply.received != listed.size) std::abort();
    int64_t entries = 0;
    if (siteMarkRead(true, body, &entries) == SiteMark::complete && entries < 0) std::abort();
    for (const SiteListRow& r : rows)
        if (r.hasPath && r.path.empty()) std::abort();

    size_t split = data[0] % body.size();
    Base64Stream whole, pieces;
    std::string a, b;
    bool okWhole = whole.feed(body, a) && whole.complete();
    bool okPieces = pieces.feed(body.substr(0, split), b) && pieces.feed(body.substr(split), b) && pieces.complete();
    if (okWhole != okPieces || (okWhole && a != b)) std::abort();
    if (a.size() > body.size()) std::abort();
    return 0;
}
