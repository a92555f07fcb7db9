// vxexml's SOAP call: the document POSTed as SOAP 1.1 and its reply run through the caller's
// handlers.
#pragma once
#include <cstdio>
#include <string_view>
#include <vector>
#include "common/host_service_types.h"

namespace qelnet {

// Sends `document` (already serialized) as the call `call` describes and parses the reply
// (2xx or 500) through `handlers`. A handler's non-zero answer is returned; a SOAP fault
// after the handlers ran returns VX_E_SOAP_FAULT; other HTTP statuses VX_E_SOAP_HTTP.
StatusCode soapInvoke(std::string_view document, const SoapCallDesc* call, int32_t encoding,
                      XmlHandlers* handlers, Journal* journal);

// A request whose body is head, spoolLength bytes of the spool file (read from its start), tail:
// a document's large text goes from its file, never whole in memory.
struct SoapRequestBody {
    std::string_view head, tail;
    std::FILE* spool = nullptr;
    int64_t spoolLength = 0;
};
StatusCode soapInvokeBody(const SoapRequestBody& body, const SoapCallDesc* call, int32_t encoding,
                          XmlHandlers* handlers, Journal* journal);

// Parses a reply body through the handlers (texts handed out in `encoding`). No network, no
// DTD, no entity expansion: a document with a DOCTYPE is refused with VX_E_XML_PARSE, one past
// the bounds of host/ext_xml/xml_bounds.h with VX_E_XML_LIMIT.
StatusCode soapParseReply(std::string_view body, int32_t encoding, XmlHandlers* handlers, Journal* journal);
// The same parse over a body given in pieces, as a reply's bytes arrive: the outcome is the
// same wherever the body is cut.
StatusCode soapParseReplyPieces(const std::vector<std::string_view>& pieces, int32_t encoding, XmlHandlers* handlers,
                                Journal* journal);

// The same parse fed as the bytes arrive, by a caller that runs the exchange itself (the
// WebDAV PROPFIND reply): nothing of the reply is held beyond the element text in hand.
// `what` names the reply in messages ("WebDAV multistatus reply to PROPFIND URL").
struct ReplyStream;
ReplyStream* replyStreamCreate(int32_t encoding, XmlHandlers* handlers, Journal* journal, std::string_view what);
// False once the parse has stopped (a handler's answer, a DTD, a fault in the text).
bool replyStreamFeed(ReplyStream* stream, const char* data, size_t length);
// The outcome once every byte was fed: a handler's answer, VX_E_XML_PARSE (journalled), or 0.
StatusCode replyStreamFinish(ReplyStream* stream);
void replyStreamRelease(ReplyStream* stream);

}  // namespace qelnet
