// The one fault of form libxml2 names that the byte guard (xml_bounds.h) does not: bytes that
// are not UTF-8 in a document that names no other encoding (a raw 0xFF in an href). Said in a
// refusal in place of a bare "not well-formed".
#pragma once
#include <libxml/xmlerror.h>
#include <cstring>
#include <string_view>

namespace qelnet {

inline std::string_view xmlParserFault(const xmlError* e) {
    if (!e) return {};
    bool encoding = e->code == XML_ERR_INVALID_ENCODING ||
                    (e->code == XML_ERR_INVALID_CHAR && e->message && std::strstr(e->message, "not proper UTF-8"));
    return encoding ? "bytes that are not UTF-8, though the document names no other encoding" : std::string_view();
}

}  // namespace qelnet
