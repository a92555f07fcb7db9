// PROPFIND replies: the multistatus document walked into responses with their properties, the
// property vocabulary of the package namespace, and the text form of foreign properties.
// Shared with the SharePoint retrieval transport.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>
#include "common/host_objects.h"
#include "common/name_value.h"
#include "common/services/net_types.h"

struct DavReplyValue {
    std::string_view text;          // without the enclosing quotes
    char quote = 0;                 // '\'' or '"' that enclosed it, else 0
};

struct DavReplyProperty {
    std::string_view name;          // local name
    std::string_view ns;            // namespace URI; empty without one
    std::vector<DavReplyValue> values;   // one per non-empty text child
};

struct DavReplyResponse {
    std::string_view href;
    bool collection = false;
    std::string_view etag;          // DAV:getetag as it stands (quotes, W/), empty without one
    int64_t contentLength = -1;     // DAV:getcontentlength; -1 without one (or one that is no number)
    std::vector<DavReplyProperty> properties;   // document order; only those of 2xx propstats
};

// Property and type words of the package namespace; 0 for any other word.
enum DavWord : int32_t {
    kWordNone = 0, kWordAbstract = 1, kWordBinfile, kWordBody, kWordCatalog, kWordContents, kWordCreation,
    kWordCreationNumeric, kWordCsvNoLabels, kWordCsvNoVariableNames, kWordCsvSeparator, kWordCsvUtf8,
    kWordDataset, kWordDescription, kWordDmdb, kWordEncoding, kWordEncodingOffset, kWordExpiration,
    kWordExpirationNumeric, kWordFdb, kWordFrame, kWordFrameset, kWordHtml, kWordHtmlLooseSet, kWordHtmlSet,
    kWordMaximumLength, kWordMddb, kWordMimeType, kWordObservations, kWordPackage, kWordPages, kWordPosition,
    kWordReferen, kWordReferenceType, kWordTxtfile, kWordType, kWordVersion, kWordView, kWordViewer
};
static_assert(kWordViewer == 38);

// Exact, case-sensitive match of the whole word.
DavWord webLookupProperty(std::string_view word);

// The responses of a reply kept together with their texts.
struct DavReplyList : std::vector<DavReplyResponse> {
    std::deque<std::string> store;
    std::string_view keep(std::string_view text);
};

// The largest response a walk holds (its href, property names and values): a server's
// response of more gives VX_E_DAV_REPLY_TOO_LARGE.
constexpr size_t kDavResponseLimit = size_t{16} << 20;
constexpr std::string_view kDavNs = "DAV:";

// Called once per response, after its end tag; its texts are gone when it returns. A non-zero
// answer ends the walk.
using DavResponseFn = StatusCode (*)(void* context, const DavReplyResponse& response);

// Walks a multistatus given as elements, texts and ends, one response at a time: nothing but
// the response in hand is held, whatever the reply's length. Properties kept: those of the
// DAV: namespace only as the collection flag, the entity tag and the length, those whose namespace URI is item 0 of a record
// of the chain (the package namespace first), and those without a namespace; only those of
// 2xx propstats. Names are matched by namespace URI, never by prefix.
class DavMultistatusWalker {
public:
    DavMultistatusWalker(std::string_view packageNs, const NameValuePair* chain, DavResponseFn fn, void* context);
    StatusCode start(std::string_view ns, std::string_view local);
    StatusCode text(std::string_view text);
    StatusCode end();
    // A namespace declared or used in the reply.
    void declared(std::string_view ns) { found_ = found_ || ns == packageNs_; }
    // PUB_E_NO_PROPERTIES with the URL (user information stripped) when the package namespace
    // appeared nowhere in the reply, else 0.
    StatusCode finish(std::string_view url) const;
    int64_t responses() const { return responses_; }

private:
    enum Where { kNone, kResponse, kHref, kPropstat, kStatus, kProp, kPropIgnored, kResourceType, kEtag, kLength, kProperty };
    bool wanted(std::string_view ns) const;
    std::string_view keep(std::string_view text);
    std::string_view packageNs_;
    const NameValuePair* chain_;
    DavResponseFn fn_;
    void* context_;
    int32_t depth_ = 0;
    Where in_ = kNone;
    bool found_ = false, statusSeen_ = false, propstatOk_ = true, pendingCollection_ = false;
    DavReplyResponse response_;
    std::vector<DavReplyProperty> pending_;   // of the propstat in hand, kept when its status is 2xx
    std::string hrefText_, statusText_, etagText_, lengthText_;
    std::deque<std::string> store_;           // the texts of the response in hand
    size_t held_ = 0;
    int64_t responses_ = 0;
};

// The walker as the handlers of a parse (HttpRequest.sendPropfindTo).
struct DavMultistatusStream : XmlHandlers {
    DavMultistatusStream(std::string_view packageNs, const NameValuePair* chain, DavResponseFn fn, void* context);
    DavMultistatusWalker walker;
};

// Walks a parsed reply into `out`; PUB_E_NO_PROPERTIES as DavMultistatusWalker::finish.
StatusCode webParseMultistatus(std::string_view url, XmlDocument* reply, std::string_view packageNamespace,
                                  const NameValuePair* namespaces, DavReplyList& out);

// Appends "[ns:]name[=v1,v2]" (quoted values with their quotes) to a name/value text grown in
// place with the allocator; the text has no terminator. VX_E_NOMEM leaves it unchanged.
StatusCode webAppendNameValue(HostAllocator* allocator, const DavReplyProperty& property, char** text,
                                 int32_t* length);

// The text of a value as a number ("12", "-3"); false when it is none.
bool webReadInteger(std::string_view text, int64_t* out);
