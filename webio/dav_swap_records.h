// What stopped publishes left beside a WebDAV URL, as the swap machine reads it: the own names
// of the URL found in a listing of its parent (PROPFIND Depth 1, walked one response at a
// time) with what each shows, and what a resource's properties say of it. The publishing and
// the retrieval transport both look.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>
#include "common/host_objects.h"
#include "common/services/net_types.h"
#include "webio/multistatus.h"
#include "webio/swap_machine.h"

// An empty DAV:propfind document (flags as the document maker takes them), for a body to fill.
XmlDocument* webPropfindDocument(XmlExtension* xml, Journal* journal, uint32_t flags);
// A PROPFIND body asking for the properties named ("dav:getetag", "qel:complete", ...).
XmlDocument* webNamedPropfindBody(XmlExtension* xml, Journal* journal, std::initializer_list<const char*> names);
// The PROPFIND body that asks what a package or record shows: its resource type, qel:type,
// qel:complete, qel:incomplete and qel:lease.
XmlDocument* webSwapPropfindBody(XmlExtension* xml, Journal* journal);

// What a resource there says by its marks: a package of ours, whole (a completion mark and no
// qel:incomplete) or still being written, with its identity (the completion mark, or the
// incomplete token) and lease.
swapio::Seen webSeenOfMarks(std::string_view complete, bool incomplete, std::string_view incompleteToken,
                            std::string_view lease);
// The same of a response of that PROPFIND.
swapio::Seen webSeenOf(const DavReplyResponse& response);

// The records of targetUrl (a collection URL ends in '/') in a Depth-1 listing of its parent,
// made with `request` (for the parent URL) and `body`. *httpStatus: the listing's status; a
// listing the server refuses (not 207) finds none.
StatusCode webListSwapRecords(HttpRequest* request, XmlDocument* body, std::string_view targetUrl,
                              std::vector<swapio::Record>* out, int32_t* httpStatus);

// The parent collection of a URL (ending in '/') and the URL's last segment, decoded.
std::string webSwapParent(std::string_view targetUrl);
std::string webSwapTargetName(std::string_view targetUrl);
// The URL of the own name of a role and token beside the target (a collection's ends in '/').
std::string webSwapPlace(std::string_view targetUrl, std::string_view word, std::string_view token);
