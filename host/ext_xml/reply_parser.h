// vxexml's reply parser: an XML reply (a SOAP envelope, a WebDAV multistatus) parsed by
// libxml2's SAX parser straight into the caller's handlers as its bytes arrive, behind the
// bounds of host/ext_xml/xml_bounds.h. No network, no DTD, no entity expansion: a document with a
// DOCTYPE is refused with VX_E_XML_PARSE, one past the bounds with VX_E_XML_LIMIT. An element's
// text comes in one call when its next tag starts or ends (a long one in pieces of about 1 MiB).
#pragma once
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>
#include "common/host_service_types.h"

namespace qelnet {

// One reply's parse. `what` names the reply in messages ("SOAP reply to METHOD at URL").
class ReplyParser {
public:
    ReplyParser(int32_t encoding, XmlHandlers* handlers, Journal* journal, std::string_view what);
    ~ReplyParser();
    ReplyParser(const ReplyParser&) = delete;
    ReplyParser& operator=(const ReplyParser&) = delete;
    // False once the parse has stopped (a handler's answer, a DTD, a bound, a fault in the text).
    bool feed(const char* data, size_t length, bool last);
    // The outcome once every byte was fed: a handler's answer, VX_E_XML_PARSE or VX_E_XML_LIMIT
    // (journalled), or 0.
    StatusCode finish();
    // The parse ended before the reply did.
    bool stopped() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Parses a reply body through the handlers (texts handed out in `encoding`).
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
