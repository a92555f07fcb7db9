// STOMP 1.2 framing.
#include "host/queue/stomp_frame.h"
#include <charconv>
#include <cstring>

namespace qelqueue::stomp {

// Turns frames into bytes and bytes back into frames, without touching a socket or keeping state
// between calls. buildFrame writes command, headers, body and NUL, escaping through escapeHeader;
// parseFrame reverses this with lineEnd, validCommand and unescapeHeader. The caller owns the
// buffer: it removes the consumed bytes after Complete, and after NeedMore calls again with the
// same bytes and more behind them. The lookup here returns the first header of that name, or null,
// and the pointer is valid only as long as the frame's headers are unchanged.
const std::string* Frame::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

// Works byte by byte: "ID:x-1" becomes "ID\cx-1". The escaped text holds no bare colon or line
// end, so the parser can split on both.
std::string escapeHeader(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case ':': out += "\\c"; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
    return out;
}

bool unescapeHeader(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash at the very end has none and
        // is refused. On false, out holds the part decoded so far.
        if (++i == text.size()) return false;
        switch (text[i]) {
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 'c': out += ':'; break;
            case '\\': out += '\\'; break;
            default: return false;
        }
    }
    return true;
}

std::string buildFrame(std::string_view command, const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body, bool withContentLength) {
    // These two commands carry headers unescaped, and parseFrame makes the same exception. Both
    // sides must agree, or a backslash in a password would be doubled.
    const bool raw = command == "CONNECT" || command == "CONNECTED";
    std::string out(command);
    out += '\n';
    for (const auto& [n, v] : headers) {
        out += raw ? n : escapeHeader(n);
        out += ':';
        out += raw ? v : escapeHeader(v);
        out += '\n';
    }
    // Needed for a body that may contain a NUL: without the length a receiver ends the body at the
    // first one.
    if (withContentLength) {
        out += "content-length:";
        out += std::to_string(body.size());
        out += '\n';
    }
    out += '\n';
    out.append(body);
    out += '\0';
    return out;
}

namespace {

// One line ending in LF (CR before it dropped); npos when the line is not complete.
size_t lineEnd(std::string_view data, size_t from, std::string_view& line) {
    size_t lf = data.find('\n', from);
    if (lf == std::string_view::npos) return lf;
    size_t end = lf;
    // The test against from keeps an empty line from looking at the byte before it. "\r\n" and
    // "\n" both give an empty line, which ends the headers.
    if (end > from && data[end - 1] == '\r') --end;
    line = data.substr(from, end - from);
    return lf + 1;
}

// Letters A to Z only, so a peer speaking another protocol fails on its first line: "HTTP/1.1 200
// OK" is refused at the slash.
bool validCommand(std::string_view c) {
    if (c.empty()) return false;
    for (char ch : c)
        if (ch < 'A' || ch > 'Z') return false;
    return true;
}

}  // namespace

Parse parseFrame(std::string_view data, Frame& out, size_t& consumed, std::string& error, size_t maxBody) {
    // Parsing starts afresh on each call, so after NeedMore or Bad out may be partly filled and
    // must not be used. consumed is set only on Complete.
    out = Frame{};
    size_t pos = 0;
    // Heart-beats: bare EOLs between frames.
    while (pos < data.size() && (data[pos] == '\n' || data[pos] == '\r')) {
        // A CR as the last byte may still get its LF, so it asks for more; a CR followed by
        // anything else is an error.
        if (data[pos] == '\r' && (pos + 1 >= data.size() || data[pos + 1] != '\n')) {
            if (pos + 1 >= data.size()) return Parse::NeedMore;
            error = "stray carriage return";
            return Parse::Bad;
        }
        ++pos;
    }
    if (pos == data.size()) return Parse::NeedMore;
    // The head's size is counted from the command's first byte, leaving out the heart-beats before
    // it.
    const size_t start = pos;
    std::string_view line;
    size_t next = lineEnd(data, pos, line);
    if (next == std::string_view::npos) {
        // Without this a line that never ends would ask for more for ever.
        if (data.size() - start > kMaxHeaderBytes) {
            error = "frame head too long";
            return Parse::Bad;
        }
        return Parse::NeedMore;
    }
    if (!validCommand(line)) {
        error = "bad command";
        return Parse::Bad;
    }
    out.command.assign(line);
    const bool raw = out.command == "CONNECT" || out.command == "CONNECTED";
    pos = next;
    for (;;) {
        if (pos - start > kMaxHeaderBytes) {
            error = "frame head too long";
            return Parse::Bad;
        }
        next = lineEnd(data, pos, line);
        if (next == std::string_view::npos) {
            if (data.size() - start > kMaxHeaderBytes) {
                error = "frame head too long";
                return Parse::Bad;
            }
            return Parse::NeedMore;
        }
        pos = next;
        if (line.empty()) break;
        if (out.headers.size() == kMaxHeaders) {
            error = "too many headers";
            return Parse::Bad;
        }
        // Splits at the first colon, so "message:a:b" gives the value "a:b". An empty value is
        // allowed, an empty name is not.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            error = "bad header";
            return Parse::Bad;
        }
        std::string name, value;
        if (raw) {
            name.assign(line.substr(0, colon));
            value.assign(line.substr(colon + 1));
        } else if (!unescapeHeader(line.substr(0, colon), name) || !unescapeHeader(line.substr(colon + 1), value)) {
            error = "bad escape in header";
            return Parse::Bad;
        }
        out.headers.emplace_back(std::move(name), std::move(value));
    }
    if (const std::string* cl = out.header("content-length")) {
        size_t n = 0;
        auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
        // The whole value must be a number: "12x" stops from_chars at the x, a sign is not
        // accepted for an unsigned type, and a number too large sets ec.
        if (ec != std::errc() || p != cl->data() + cl->size() || cl->empty()) {
            error = "bad content-length";
            return Parse::Bad;
        }
        // Refused on the header alone, before the body is waited for. It also comes before n + 1
        // is computed below, which would wrap to 0 for the largest size_t.
        if (n > maxBody) {
            error = "body too long";
            return Parse::Bad;
        }
        // The body and its NUL must both be there: length 5 needs 6 bytes from pos. The body may
        // contain NULs itself, as only the byte at pos + n is checked.
        if (data.size() - pos < n + 1) return Parse::NeedMore;
        if (data[pos + n] != '\0') {
            error = "body not ended by NUL";
            return Parse::Bad;
        }
        out.body.assign(data.substr(pos, n));
        pos += n + 1;
    } else {
        size_t nul = data.find('\0', pos);
        if (nul == std::string_view::npos) {
            // With no length given, an unfinished body is given up once it exceeds maxBody instead
            // of being collected further.
            if (data.size() - pos > maxBody) {
                error = "body too long";
                return Parse::Bad;
            }
            return Parse::NeedMore;
        }
        out.body.assign(data.substr(pos, nul - pos));
        pos = nul + 1;
    }
    // Counts from the front of data, so the heart-beats skipped before the frame are removed with
    // it. Line ends after the NUL are left for the next call.
    consumed = pos;
    return Parse::Complete;
}

}  // namespace qelqueue::stomp
