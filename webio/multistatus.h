// PROPFIND replies: the multistatus document walked into responses with their properties, the
// property vocabulary of the package namespace, and the text form of foreign properties.
// Shared with the SharePoint retrieval transport.
#pragma once
#include <cstdint>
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
DavWord davgetLookupProperty(std::string_view word);

// Walks the reply. Properties kept: those of the DAV: namespace only as the collection flag and
// the entity tag, those whose namespace URI is item 0 of a record of the chain (the package
// namespace first), and those without a namespace. A reply that never names the package namespace gives
// PUB_E_NO_PROPERTIES with the URL (user information stripped) as insertion.
StatusCode davgetParseMultistatus(std::string_view url, XmlDocument* reply, std::string_view packageNamespace,
                                  const NameValuePair* namespaces, std::vector<DavReplyResponse>& out);

// Appends "[ns:]name[=v1,v2]" (quoted values with their quotes) to a name/value text grown in
// place with the allocator; the text has no terminator. VX_E_NOMEM leaves it unchanged.
StatusCode davgetAppendNameValue(HostAllocator* allocator, const DavReplyProperty& property, char** text,
                                 int32_t* length);

// The text of a value as a number ("12", "-3"); false when it is none.
bool davgetReadInteger(std::string_view text, int64_t* out);
