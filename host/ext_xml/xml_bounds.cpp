// The byte-level guard in front of libxml2 (see xml_bounds.h).
#include "host/ext_xml/xml_bounds.h"
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace qelnet {

namespace {
constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr const char* kNul = "a NUL byte, which no XML document holds";
// A character reference is held until its ';' up to this size; a longer one (leading zeros) goes
// to the parser unnamed.
constexpr size_t kLongestReference = 64;

// The bytes of text the guard looks at one by one; runs of all others go over at once.
constexpr std::array<bool, 256> kTextStops = [] {
    std::array<bool, 256> stops{};
    for (unsigned char c : {'<', '&', ']', '>', '\0'}) stops[c] = true;
    return stops;
}();

bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && std::string_view(s).substr(s.size() - tail.size()) == tail;
}

// Whether `c` goes on a character reference begun as `ref` ("&", "&#", "&#x4") before its ';'.
bool continuesCharReference(std::string_view ref, char c) {
    auto u = static_cast<unsigned char>(c);
    if (ref.size() >= kLongestReference) return false;
    if (ref.size() == 1) return c == '#';
    if (ref.size() == 2 && (c == 'x' || c == 'X')) return true;
    return (ref.size() > 2 && (ref[2] == 'x' || ref[2] == 'X')) ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
}

// Of a whole character reference ("&#0;", "&#x1F;"), why no document may hold it; empty when it
// may (or when it has no digits, which the parser refuses itself).
std::string charReferenceFault(std::string_view ref) {
    bool hex = ref.size() > 2 && (ref[2] == 'x' || ref[2] == 'X');
    std::string_view digits = ref.substr(hex ? 3 : 2, ref.size() - (hex ? 4 : 3));
    if (digits.empty()) return {};
    uint32_t value = 0;
    for (char d : digits) {
        uint32_t v = std::isdigit(static_cast<unsigned char>(d)) ? static_cast<uint32_t>(d - '0')
                                                                : static_cast<uint32_t>(std::tolower(d) - 'a' + 10);
        value = std::min<uint32_t>(value * (hex ? 16 : 10) + v, 0x110000);
    }
    bool allowed = value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
                   (value >= 0xE000 && value <= 0xFFFD) || (value >= 0x10000 && value <= 0x10FFFF);
    if (allowed) return {};
    return "the character reference " + std::string(ref) + ", to a character no XML document holds";
}
// The bytes of a name inside a tag: all but quotes, blanks, '=', '/', '>', '&' and NUL.
constexpr auto kNameByte = [] {
    std::array<bool, 256> t{};
    t.fill(true);
    for (unsigned char c : {'"', '\'', '>', ' ', '\t', '\r', '\n', '=', '/', '&', '\0'}) t[c] = false;
    return t;
}();
}  // namespace

bool XmlBoundsGuard::fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
    return false;
}

bool XmlBoundsGuard::refuseForm(std::string why) {
    if (why_.empty()) formRefused_ = true;
    return fail(std::move(why));
}

bool XmlBoundsGuard::feed(std::string_view data, const Emit& emit) {
    if (!why_.empty() || parserStopped_) return false;
    out_.clear();
    if (!started_ && !data.empty()) {
        // Markup is found by its ASCII bytes: a document in a wider encoding is not read.
        auto first = static_cast<unsigned char>(data[0]);
        if (first == 0x00 || first == 0xfe || first == 0xff) return fail("a document in UTF-16 or UCS-4, which is not read");
        started_ = true;
    }
    size_t i = 0;
    const size_t n = data.size();
    while (i < n) {
        if (state_ == State::text) {
            size_t run = i;
            while (run < n && !kTextStops[static_cast<unsigned char>(data[run])]) ++run;
            if (run > i) {
                out_.append(data.substr(i, run - i));
                textBrackets_ = 0;
                i = run;
                continue;
            }
            if (!textByte(data[i++])) return failAfter(emit);
            continue;
        }
        if (state_ == State::reference) {
            bool taken = true;
            if (!referenceByte(data[i], &taken)) return failAfter(emit);
            if (taken) ++i;   // else the byte is text, looked at again
            continue;
        }
        if (state_ == State::cdata) {
            // A run of plain content goes over at once; the bytes that matter one by one.
            size_t run = i;
            if (brackets_ == 0)
                while (run < n && data[run] != ']' && data[run] != '<' && data[run] != '&' && data[run] != '>' &&
                       data[run] != '\0')
                    ++run;
            out_.append(data.substr(i, run - i));
            if (run > i) {
                i = run;
                continue;
            }
            if (!cdataByte(data[i++])) return failAfter(emit);
            continue;
        }
        if (size_t run = plainRun(data.substr(i)); run > 0) {
            held_.append(data.substr(i, run));
            if (quote_) {
                valueRun_ += run;
            } else if (state_ == State::startTag || state_ == State::endTag) {
                nameRun_ += run;
                lastSignificant_ = data[i + run - 1];
            }
            i += run;
            continue;
        }
        char c = data[i++];
        held_.push_back(c);
        if (!step(c)) return failAfter(emit);
    }
    if (out_.empty()) return true;
    bool go = emit(out_);
    out_.clear();
    return go;
}

// The bytes before the fault go to the parser first, as they would have had the reply arrived
// cut just before it: a fault the parser finds in them is the reply's verdict, wherever the
// pieces were cut.
bool XmlBoundsGuard::failAfter(const Emit& emit) {
    // The fault is set aside while the parser reads: it answers for those bytes alone.
    std::string why;
    why.swap(why_);
    const bool formRefused = formRefused_;
    formRefused_ = false;
    const bool go = out_.empty() || emit(out_);
    out_.clear();
    if (go) {
        why_.swap(why);
        formRefused_ = formRefused;
    } else {
        parserStopped_ = true;
    }
    return false;
}

bool XmlBoundsGuard::finish(const Emit& emit) {
    if (!why_.empty() || parserStopped_) return false;
    std::string rest;
    rest.swap(held_);
    if (state_ == State::cdata && brackets_ > 0) rest.assign(static_cast<size_t>(brackets_), ']');
    return rest.empty() || emit(rest);
}

// A byte of text that may matter: markup or a reference begins, or "]]>" or a NUL is refused.
bool XmlBoundsGuard::textByte(char c) {
    switch (c) {
        case '\0': return refuseForm(kNul);
        case '<':
            held_.assign(1, '<');
            state_ = State::open;
            break;
        case '&':
            held_.assign(1, '&');
            state_ = State::reference;
            break;
        case ']':
            textBrackets_ = std::min(textBrackets_ + 1, 2);
            out_ += c;
            return true;
        case '>':
            if (textBrackets_ == 2) return refuseForm("\"]]>\" in text, where it may only end a CDATA section");
            out_ += c;
            break;
        default: out_ += c; break;
    }
    textBrackets_ = 0;
    return true;
}

// A reference in text is held until it is known: a character reference to a character no
// document holds is refused by name; anything else goes over as it came. *taken false: `c` is
// not the reference's and is looked at again as text.
bool XmlBoundsGuard::referenceByte(char c, bool* taken) {
    if (c == ';' && held_.size() > 2) {
        held_ += c;
        if (std::string why = charReferenceFault(held_); !why.empty()) return refuseForm(std::move(why));
    } else if (continuesCharReference(held_, c)) {
        held_ += c;
        return true;
    } else {
        *taken = false;
    }
    out_.append(held_);
    held_.clear();
    state_ = State::text;
    return true;
}

// Of the bytes ahead, how many go into the construct in hand at once: inside a comment, an
// instruction or a quoted value, those that cannot end it, begin a reference or be a NUL, and no
// more than keep it within its bounds (the byte past one is looked at alone, and refused).
size_t XmlBoundsGuard::plainRun(std::string_view ahead) const {
    size_t room = limits_.markup - held_.size();
    char stops[3] = {'\0', '>', '>'};
    switch (state_) {
        case State::comment: stops[2] = '-'; break;
        case State::pi: stops[2] = '?'; break;
        case State::startTag:
        case State::endTag:
            if (!quote_) return nameRun(ahead, room);
            if (valueReference_ != std::string::npos) return 0;
            room = std::min(room, limits_.value - valueRun_);
            stops[1] = quote_;
            stops[2] = '&';
            break;
        default: return 0;
    }
    const size_t n = std::min(ahead.size(), room);
    size_t k = 0;
    while (k < n && ahead[k] != stops[0] && ahead[k] != stops[1] && ahead[k] != stops[2]) ++k;
    return k;
}

// The rest of a name inside a tag (a new name is counted by tagByte()): a listing is mostly tags.
size_t XmlBoundsGuard::nameRun(std::string_view ahead, size_t room) const {
    if (nameRun_ == 0 && state_ == State::startTag) return 0;
    const size_t n = std::min({ahead.size(), room, limits_.name - nameRun_});
    size_t k = 0;
    while (k < n && kNameByte[static_cast<unsigned char>(ahead[k])]) ++k;
    return k;
}

bool XmlBoundsGuard::step(char c) {
    if (c == '\0') return refuseForm(kNul);
    if (held_.size() > limits_.markup)
        return fail("a tag, comment or processing instruction longer than " + std::to_string(limits_.markup) + " bytes");
    switch (state_) {
        case State::open:
            if (c == '/') {
                state_ = State::endTag;
                nameRun_ = 0;
                return true;
            }
            if (c == '?') {
                state_ = State::pi;
                return true;
            }
            if (c == '!') {
                state_ = State::bang;
                return true;
            }
            state_ = State::startTag;
            quote_ = 0;
            nameRun_ = valueRun_ = 0;
            names_ = 0;
            lastSignificant_ = 0;
            return tagByte(c);
        case State::bang:
            if (held_ == kCommentOpen) {
                state_ = State::comment;
                return true;
            }
            if (held_ == kCdataOpen) {   // the section goes on as escaped text
                held_.clear();
                state_ = State::cdata;
                brackets_ = 0;
                return true;
            }
            if (kCommentOpen.starts_with(held_) || kCdataOpen.starts_with(held_)) return true;
            return refuseForm("a document type declaration");
        case State::comment:
            if (held_.size() >= 7 && endsWith(held_, "-->")) endMarkup();
            return true;
        case State::pi:
            if (held_.size() >= 4 && endsWith(held_, "?>")) endMarkup();
            return true;
        case State::startTag:
        case State::endTag:
            return tagByte(c);
        default:
            return true;
    }
}

bool XmlBoundsGuard::tagByte(char c) {
    if (quote_) return valueByte(c);
    switch (c) {
        case '"':
        case '\'':
            quote_ = c;
            valueRun_ = 0;
            nameRun_ = 0;
            valueReference_ = std::string::npos;
            lastSignificant_ = c;
            return true;
        case '>':
            if (state_ == State::endTag) {
                if (depth_ > 0) --depth_;
            } else if (lastSignificant_ != '/' && ++depth_ > limits_.depth) {
                return fail("elements nested deeper than " + std::to_string(limits_.depth));
            }
            endMarkup();
            return true;
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            nameRun_ = 0;
            return true;
        case '=':
        case '/':
            nameRun_ = 0;
            lastSignificant_ = c;
            return true;
        default:
            if (nameRun_ == 0 && state_ == State::startTag && ++names_ > limits_.attributes + 1)
                return fail("more than " + std::to_string(limits_.attributes) + " attributes on one element");
            if (++nameRun_ > limits_.name) return fail("a name longer than " + std::to_string(limits_.name) + " bytes");
            lastSignificant_ = c;
            return true;
    }
}

// A byte of a quoted attribute value (already in held_): its length is bounded, and a character
// reference in it is looked at as one in text.
bool XmlBoundsGuard::valueByte(char c) {
    if (c == quote_) {
        quote_ = 0;
        lastSignificant_ = c;
        return true;
    }
    if (++valueRun_ > limits_.value)
        return fail("an attribute value longer than " + std::to_string(limits_.value) + " bytes");
    if (c == '&') {
        valueReference_ = held_.size() - 1;
    } else if (valueReference_ != std::string::npos) {
        std::string_view ref = std::string_view(held_).substr(valueReference_, held_.size() - 1 - valueReference_);
        if (c == ';' && ref.size() > 2) {
            valueReference_ = std::string::npos;
            std::string ended(ref);
            if (std::string why = charReferenceFault(ended + ';'); !why.empty()) return refuseForm(std::move(why));
        } else if (!continuesCharReference(ref, c)) {
            valueReference_ = std::string::npos;
        }
    }
    return true;
}

void XmlBoundsGuard::endMarkup() {
    out_.append(held_);
    held_.clear();
    state_ = State::text;
    textBrackets_ = 0;
}

// CDATA content becomes text with its markup characters escaped: libxml2 streams text, while
// it holds a CDATA section whole and searches it again at every piece. The ']' that end the
// content go as references: text after the section may begin with '>'.
bool XmlBoundsGuard::cdataByte(char c) {
    if (c == ']') {
        ++brackets_;
        return true;
    }
    if (c == '>' && brackets_ >= 2) {
        for (int64_t k = 2; k < brackets_; ++k) out_ += "&#93;";
        brackets_ = 0;
        state_ = State::text;
        textBrackets_ = 0;
        return true;
    }
    if (brackets_ > 0) {
        out_.append(static_cast<size_t>(brackets_), ']');
        brackets_ = 0;
    }
    switch (c) {
        case '\0': return refuseForm(kNul);
        case '<': out_ += "&lt;"; break;
        case '&': out_ += "&amp;"; break;
        case '>': out_ += "&gt;"; break;
        default: out_ += c; break;
    }
    return true;
}

bool xmlWithinBounds(std::string_view document, std::string* why, bool* formRefused, const XmlLimits& limits) {
    XmlBoundsGuard guard(limits);
    constexpr size_t kPiece = size_t{1} << 20;
    auto none = [](std::string_view) { return true; };
    bool ok = true;
    for (size_t at = 0; ok && at < document.size(); at += kPiece) ok = guard.feed(document.substr(at, kPiece), none);
    if (why) *why = guard.why();
    if (formRefused) *formRefused = guard.formRefused();
    return ok;
}

}  // namespace qelnet
