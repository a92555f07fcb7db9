// The transport table: one row per transport, its words and its two modules.
#include <cstring>
#include "common/contract/retrieval_session.h"

namespace {

struct TransportRow {
    const char* to;
    const char* from;
    const char* kind;
    const char* publishModule;
    const char* retrieveModule;
};
// No e-mail retrieval module exists: its row names eight blanks.
constexpr TransportRow kRows[kTransportRows] = {
    {"TO_QUEUE", "FROM_QUEUE", "QUEUE", "MSGPUT  ", "MSGGET  "},
    {"TO_EMAIL", "FROM_EMAIL", "EMAIL", "MAILPUT ", "        "},
    {"TO_ARCHIVE", "FROM_ARCHIVE", "ARCHIVE", "ZIPPUT  ", "ZIPGET  "},
    {"TO_REQUESTER", "FROM_REQUESTER", "REQUESTER", "REQPUT  ", "REQGET  "},
    {"TO_WEBDAV", "FROM_WEBDAV", "WEBDAV", "DAVPUT  ", "DAVGET  "},
    {"TO_SHAREPOINT", "FROM_SHAREPOINT", "SharePoint", "SITEPUT ", "SITEGET "},
};

}  // namespace

StatusCode retFillTransportTable(TransportRecord* table) {
    for (int i = 0; i < kTransportRows; ++i) {
        TransportRecord& r = table[i];
        r.publishWord = kRows[i].to;
        r.retrieveWord = kRows[i].from;
        r.kindWord = kRows[i].kind;
        r.publishModule = kRows[i].publishModule;
        std::memset(r.publishState, 0, sizeof r.publishState);
        r.retrieveModule = kRows[i].retrieveModule;
        r.module = nullptr;
        std::memset(&r.ops, 0, sizeof r.ops);
        r.state = 0;
    }
    return 0;
}
