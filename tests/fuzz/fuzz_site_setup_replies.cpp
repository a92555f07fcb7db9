// Replies of the site set-up queries (Webs GetColumns, Webs WebUrlFromPageUrl, Lists
// GetListCollection) and of a folder's listing (Lists GetListItems) through their handlers, parsed whole and in pieces cut where the first
// bytes say: any body gives a status, and both parses keep the same web URL, list title and
// column ids and types.
#include <cstdlib>
#include <string>
#include <vector>
#include "host/ext_xml/reply_parser.h"
#include "siteput/site_replies.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

// Everything a handler stored is flattened into one string, so a single comparison covers every
// reply kind.
struct Outcome {
    StatusCode status = 0;
    std::string kept;
};

// Each cut byte is taken modulo the bytes left plus one, so a cut may fall at the very end and
// pieces may be empty. Ten bytes cut by 4, 200 and 3 end at 4, 8 and 8, giving pieces of 4, 4, 0
// and 2 bytes. The pieces are views into body, which must outlive them.
std::vector<std::string_view> cut(std::string_view body, const uint8_t* at, size_t cuts) {
    std::vector<std::string_view> pieces;
    size_t from = 0;
    for (size_t i = 0; i < cuts && !body.empty(); ++i) {
        size_t to = from + at[i] % (body.size() - from + 1);
        pieces.push_back(body.substr(from, to - from));
        from = to;
    }
    pieces.push_back(body.substr(from));
    return pieces;
}

// A null pieces pointer means parse the body whole. A nonzero status that does not count as a
// failure aborts.
template <class Reply>
StatusCode parse(Reply& reply, std::string_view body, const std::vector<std::string_view>* pieces) {
    StatusCode st = pieces ? qelnet::soapParseReplyPieces(*pieces, kEncodingUtf8, &reply.handlers, nullptr)
                           : qelnet::soapParseReply(body, kEncodingUtf8, &reply.handlers, nullptr);
    if (st != 0 && !statusFailed(st)) std::abort();
    return st;
}

// Every call builds its own reply objects, so the two parses of one input share no state. The kept
// text is gathered whatever the status, so what a failed parse had stored is compared as well.
Outcome run(int which, std::string_view body, const std::vector<std::string_view>* pieces) {
    Outcome o;
    if (which == 0) {
        SetupIds ids;
        SetupReply reply;
        reply.ids = &ids;
        siteputColumnsReply(reply);
        o.status = parse(reply, body, pieces);
        for (size_t c = 0; c < kSiteColumnCount; ++c) o.kept += ids.columnIds[c] + '\n' + ids.columnTypes[c] + '\n';
    } else if (which == 1) {
        WebReply reply;
        siteputWebUrlReply(reply);
        o.status = parse(reply, body, pieces);
        o.kept = reply.webUrl;
    } else if (which == 3) {
        // The reply holds only a pointer to these rows, so they have to live until the parse is
        // over.
        std::vector<SiteListRow> rows;
        ListRowsReply reply;
        reply.rows = &rows;
        siteputListRowsReply(reply);
        o.status = parse(reply, body, pieces);
        o.kept = reply.next;
        for (const SiteListRow& r : rows) {
            o.kept += '\n' + r.id + ' ' + r.fileRef + ' ' + r.version + ' ' + std::to_string(r.position) + ' ' +
                      std::to_string(r.htmlSetId) + (r.folder ? " folder" : "");
            for (const auto& [name, value] : r.fields) o.kept += ' ' + name + '=' + value;
        }
    } else {
        ListsReply reply;
        reply.wanted = "/sites/a/Shared Documents/";
        siteputListsReply(reply);
        o.status = parse(reply, body, pieces);
        o.kept = reply.title;
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzHost();
    if (size < 4 || size > (1u << 20)) return 0;
    std::string_view raw(reinterpret_cast<const char*>(data + 4), size - 4);
    // The remainder uses bits 0 and 1, which leaves bit 2 free for the envelope choice: a first
    // byte of 6 means the list collection reply, wrapped.
    int which = data[0] % 4;
    // Bit 2: the bytes are the inside of a reply envelope, so that the search starts deep.
    std::string wrapped;
    if (data[0] & 4) {
        // Indexed by which, so the order must follow the branches in run.
        static const char* const kResult[] = {"GetColumnsResult", "WebUrlFromPageUrlResult", "GetListCollectionResult",
                                              "GetListItemsResult"};
        wrapped = std::string("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><") +
                  kResult[which] + " xmlns=\"http://schemas.microsoft.com/sharepoint/soap/\">" + std::string(raw) +
                  "</" + kResult[which] + "></s:Body></s:Envelope>";
        // raw was copied into wrapped before being pointed at it, and wrapped is declared outside
        // this block because the view is used until both parses end.
        raw = wrapped;
    }
    std::string_view body = raw;
    // The three cut bytes are data[1] to data[3], just before the body. Cutting follows the
    // wrapping, so pieces can also split the envelope's own tags.
    std::vector<std::string_view> pieces = cut(body, data + 1, 3);
    Outcome whole = run(which, body, nullptr);
    Outcome inPieces = run(which, body, &pieces);
    if (whole.status != inPieces.status || whole.kept != inPieces.kept) std::abort();
    return 0;
}
