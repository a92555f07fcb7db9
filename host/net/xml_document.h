// vxexml inside the host layer: what the HTTP extension and the metadata server use of it.
#pragma once
#include <string>
#include <string_view>
#include "common/host_service_types.h"

namespace qelnet {

constexpr StatusCode VX_E_XML_PARSE = 0x80bfc835u;     // not a well-formed document, or one with a DTD
constexpr StatusCode VX_E_XML_BUILD = 0x80bfc836u;     // a document could not be built or written
constexpr StatusCode VX_E_XML_NAME = 0x80bfd804u;      // an element or attribute name that is no XML name
constexpr StatusCode VX_E_XML_PREFIX = 0x80bfd854u;    // a name whose prefix no declaration in scope binds
constexpr StatusCode VX_E_XML_LIMIT = 0x80bfc848u;     // a reply past a bound of the reader (depth, names, attributes)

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
