// The byte-level guard in front of libxml2 (see xml_bounds.h).
#include "host/ext_xml/xml_bounds.h"
#include <algorithm>
#include <array>
#include <cstring>

namespace qelnet {

namespace {
constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCdataOpen = "<![CDATA[";

bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && std::string_view(s).substr(s.size() - tail.size()) == tail;
}

// The bytes of a name inside a tag: all but quotes, blanks, '=', '/', '>' and NUL.
constexpr auto kNameByte = [] {
    std::array<bool, 256> t{};
    t.fill(true);
    for (unsigned char c : {'"', '\'', '>', ' ', '\t', '\r', '\n', '=', '/', '\0'}) t[c] = false;
    return t;
}();

size_t roomLeft(size_t limit, size_t used) { return limit > used ? limit - used : 0; }
}  // namespace

bool XmlBoundsGuard::fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
    return false;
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
            const void* lt = std::memchr(data.data() + i, '<', n - i);
            size_t at = lt ? static_cast<size_t>(static_cast<const char*>(lt) - data.data()) : n;
            out_.append(data.substr(i, at - i));
            i = at;
            if (at < n) {
                held_.assign(1, '<');
                state_ = State::open;
                ++i;
            }
            continue;
        }
        if (state_ == State::cdata) {
            // A run of plain content goes over at once; the bytes that matter one by one.
            size_t run = i;
            if (brackets_ == 0)
                while (run < n && data[run] != ']' && data[run] != '<' && data[run] != '&' && data[run] != '>') ++run;
            out_.append(data.substr(i, run - i));
            if (run > i) {
                i = run;
                continue;
            }
            cdataByte(data[i++]);
            continue;
        }
        if (state_ == State::startTag || state_ == State::endTag) {
            if (size_t run = plainTagRun(data.substr(i))) {
                i += run;
                continue;
            }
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
    const bool declaration = declaration_;
    declaration_ = false;
    const bool go = out_.empty() || emit(out_);
    out_.clear();
    if (go) {
        why_.swap(why);
        declaration_ = declaration;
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

bool XmlBoundsGuard::step(char c) {
    if (c == '\0') return fail("a NUL byte, which no XML document holds");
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
            declaration_ = true;
            return fail("a document type declaration");
        case State::comment:
            if (held_.size() >= 7 && endsWith(held_, "-->")) endMarkup();
            break;
        case State::pi:
            if (held_.size() >= 4 && endsWith(held_, "?>")) endMarkup();
            break;
        case State::startTag:
        case State::endTag:
            if (!tagByte(c)) return false;
            break;
        default:
            break;
    }
    if (held_.size() > limits_.markup)
        return fail("a tag, comment or processing instruction longer than " + std::to_string(limits_.markup) + " bytes");
    return true;
}

bool XmlBoundsGuard::tagByte(char c) {
    if (quote_) {
        if (c == quote_) {
            quote_ = 0;
            lastSignificant_ = c;
        } else if (++valueRun_ > limits_.value) {
            return fail("an attribute value longer than " + std::to_string(limits_.value) + " bytes");
        }
        return true;
    }
    switch (c) {
        case '"':
        case '\'':
            quote_ = c;
            valueRun_ = 0;
            nameRun_ = 0;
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

// A run of tag bytes that changes nothing but counts (the rest of a name, a quoted value's
// bytes), taken at once: a reply is mostly tags. It stops short of any byte that would pass a
// limit, which step() then meets and names as it does byte by byte.
size_t XmlBoundsGuard::plainTagRun(std::string_view rest) {
    size_t n = 0;
    size_t room = roomLeft(limits_.markup, held_.size());
    if (quote_) {
        while (n < rest.size() && rest[n] != quote_ && rest[n] != '\0') ++n;
        n = std::min({n, room, roomLeft(limits_.value, valueRun_)});
        valueRun_ += n;
    } else {
        if (nameRun_ == 0 && state_ == State::startTag) return 0;   // a new name is counted by tagByte()
        while (n < rest.size() && kNameByte[static_cast<unsigned char>(rest[n])]) ++n;
        n = std::min({n, room, roomLeft(limits_.name, nameRun_)});
        nameRun_ += n;
        if (n) lastSignificant_ = rest[n - 1];
    }
    held_.append(rest.substr(0, n));
    return n;
}

void XmlBoundsGuard::endMarkup() {
    out_.append(held_);
    held_.clear();
    state_ = State::text;
}

// CDATA content becomes text with its markup characters escaped: libxml2 streams text, while
// it holds a CDATA section whole and searches it again at every piece.
void XmlBoundsGuard::cdataByte(char c) {
    if (c == ']') {
        ++brackets_;
        return;
    }
    if (c == '>' && brackets_ >= 2) {
        out_.append(static_cast<size_t>(brackets_ - 2), ']');
        brackets_ = 0;
        state_ = State::text;
        return;
    }
    if (brackets_ > 0) {
        out_.append(static_cast<size_t>(brackets_), ']');
        brackets_ = 0;
    }
    switch (c) {
        case '<': out_ += "&lt;"; break;
        case '&': out_ += "&amp;"; break;
        case '>': out_ += "&gt;"; break;
        default: out_ += c; break;
    }
}

bool xmlWithinBounds(std::string_view document, std::string* why, bool* declaration, const XmlLimits& limits) {
    XmlBoundsGuard guard(limits);
    constexpr size_t kPiece = size_t{1} << 20;
    auto none = [](std::string_view) { return true; };
    bool ok = true;
    for (size_t at = 0; ok && at < document.size(); at += kPiece) ok = guard.feed(document.substr(at, kPiece), none);
    if (why) *why = guard.why();
    if (declaration) *declaration = guard.declaration();
    return ok;
}

}  // namespace qelnet
