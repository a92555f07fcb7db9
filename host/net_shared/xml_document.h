// vxexml inside the host layer: what the HTTP extension and the metadata server use of it.
#pragma once
#include <string>
#include <string_view>
#include "common/host_service_types.h"

namespace qelnet {

// Parses bytes into a document whose texts are in `encoding`. textEncoding 0: as declared.
// Documents with a DOCTYPE are refused; nothing is loaded from the network. A document past
// the reader's bounds (xml_bounds.h) is refused with VX_E_XML_LIMIT. `what` names the
// document in messages ("WebDAV multistatus reply to PROPFIND URL").
StatusCode parseXml(std::string_view bytes, int32_t encoding, int32_t textEncoding, Journal* journal,
                    XmlDocument** out, std::string_view what = "XML document");
// Journals and records (for the message that reports it) why a document was refused:
// VX_E_XML_PARSE or VX_E_XML_LIMIT with "what: why". Returns the status.
StatusCode xmlRefused(Journal* journal, StatusCode status, std::string_view what, std::string_view why);
// The document as bytes in its output encoding (UTF-8 unless setEncoding chose another).
StatusCode serializeXml(XmlDocument* doc, std::string& out);
// The iconv name of the document's output encoding ("UTF-8", ...).
std::string xmlOutputCharset(XmlDocument* doc);

// Writes a journal line (severity 4) for a failure with a text insertion.
void journalFailure(Journal* journal, StatusCode status, std::string_view text);

}  // namespace qelnet
