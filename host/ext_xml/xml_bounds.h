// Bounds on an XML reply, kept on its bytes before libxml2 sees them: libxml2 pays for a long
// start tag, a tag of many attributes or a CDATA section fed in small pieces in time that grows
// with the square of its size, and with its own limits lifted (a document's Stream is one text
// node larger than they allow) it keeps one entry per open element without end. The guard
// hands the parser only whole markup, CDATA as plain escaped text, and stops a reply at the
// first construct past a limit, naming it. It names too the faults of form libxml2 would only
// call "not well-formed": a NUL, a character reference to a character no document holds
// (&#0;), a "]]>" in text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qelnet {

struct XmlLimits {
    int32_t depth = 256;                     // elements open at once
    size_t name = 1024;                      // bytes of an element or attribute name
    int32_t attributes = 512;                // attributes (namespace declarations too) of one element
    size_t value = size_t{1} << 20;          // bytes of one attribute value
    size_t markup = size_t{4} << 20;         // bytes of one tag, comment or processing instruction, '<' to '>'
};

class XmlBoundsGuard {
public:
    // Whole pieces of the document, in order, for the parser; false stops the feed.
    using Emit = std::function<bool(std::string_view piece)>;

    explicit XmlBoundsGuard(XmlLimits limits = {}) : limits_(limits) {}

    // Scans the next bytes and emits what may be parsed now: text, and markup once it is
    // whole. False when a limit is passed (why() says which), a DOCTYPE or other declaration or
    // a fault of form appears (formRefused() true), or emit answered false.
    bool feed(std::string_view data, const Emit& emit);
    // The bytes still held (an unfinished tag) once the reply ended: they go to the parser
    // as they are, which finds the document cut.
    bool finish(const Emit& emit);

    // What was passed: "elements nested deeper than 256", ...; empty when nothing was.
    const std::string& why() const { return why_; }
    // The refusal is of the document's form, not a bound: VX_E_XML_PARSE, not VX_E_XML_LIMIT.
    bool formRefused() const { return formRefused_; }
    const XmlLimits& limits() const { return limits_; }

private:
    enum class State { text, reference, open, bang, comment, pi, startTag, endTag, cdata };
    size_t plainRun(std::string_view ahead) const;
    size_t nameRun(std::string_view ahead, size_t room) const;
    bool step(char c);
    bool fail(std::string why);
    bool refuseForm(std::string why);
    bool failAfter(const Emit& emit);
    bool textByte(char c);
    bool referenceByte(char c, bool* taken);
    bool tagByte(char c);
    bool valueByte(char c);
    void endMarkup();
    bool cdataByte(char c);

    XmlLimits limits_;
    State state_ = State::text;
    bool started_ = false;          // the first byte was seen (and the encoding checked)
    std::string held_;              // the markup construct in hand
    std::string out_;               // what the current feed emits
    std::string why_;
    bool formRefused_ = false;
    bool parserStopped_ = false;    // the parser refused the text before a fault: the fault is not ours to name
    int32_t depth_ = 0;
    // Inside a tag.
    char quote_ = 0;                // the quote of the value being read, else 0
    size_t nameRun_ = 0;            // bytes of the name being read
    size_t valueRun_ = 0;           // bytes of the value being read
    int32_t names_ = 0;             // names read in the tag: the element's, then one per attribute
    char lastSignificant_ = 0;      // last byte outside quotes and blanks ('/' before '>': empty element)
    int64_t brackets_ = 0;          // ']' of a CDATA section not yet known to be content
    int32_t textBrackets_ = 0;      // ']' just before in text (2 at most): a '>' after two is refused
    size_t valueReference_ = std::string::npos;   // where in held_ a '&' of the value being read stands
};

// The whole document checked at once (a reply kept for a tree): true when it passes;
// *formRefused as XmlBoundsGuard::formRefused().
bool xmlWithinBounds(std::string_view document, std::string* why, bool* formRefused, const XmlLimits& limits = {});

}  // namespace qelnet
