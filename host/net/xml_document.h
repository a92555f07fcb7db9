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

// Parses bytes into a document whose texts are in `encoding`. textEncoding 0: as declared.
// Documents with a DOCTYPE are refused; nothing is loaded from the network.
StatusCode parseXml(std::string_view bytes, int32_t encoding, int32_t textEncoding, Journal* journal,
                    XmlDocument** out);
// The document as bytes in its output encoding (UTF-8 unless setEncoding chose another).
StatusCode serializeXml(XmlDocument* doc, std::string& out);
// The iconv name of the document's output encoding ("UTF-8", ...).
std::string xmlOutputCharset(XmlDocument* doc);

// Writes a journal line (severity 4) for a failure with a text insertion.
void journalFailure(Journal* journal, StatusCode status, std::string_view text);

}  // namespace qelnet
