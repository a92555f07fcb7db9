// STOMP 1.2 frames: building and parsing, with bounds on every part a peer sends.
//   frame   = command EOL *(header EOL) EOL *OCTET NUL *(EOL)
//   EOL     = [CR] LF; header values escaped (\r \n \c \\) except in CONNECT and CONNECTED.
// A body is read by its content-length header when there is one, else up to the first NUL.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelqueue::stomp {

constexpr size_t kMaxHeaderBytes = 64 * 1024;     // command and headers together
constexpr size_t kMaxHeaders = 128;
constexpr size_t kMaxBody = 64u * 1024 * 1024;    // a message body
constexpr size_t kMaxReplyBody = 1024 * 1024;     // what a frame holds when no message is awaited

struct Frame {
    std::string command;
    std::vector<std::pair<std::string, std::string>> headers;   // in order; the first of a name counts
    std::string body;

    const std::string* header(std::string_view name) const;
};

enum class Parse { Complete, NeedMore, Bad };

// Parses one frame from the front of data; on Complete, consumed tells how many bytes it took
// (heart-beat EOLs before it included). On Bad, error says why; a body longer than maxBody is bad.
Parse parseFrame(std::string_view data, Frame& out, size_t& consumed, std::string& error, size_t maxBody = kMaxBody);

// The wire form of a frame; header names and values are escaped unless the command is CONNECT.
std::string buildFrame(std::string_view command, const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body, bool withContentLength);

std::string escapeHeader(std::string_view text);
// False on an undefined escape or a trailing backslash.
bool unescapeHeader(std::string_view text, std::string& out);

}  // namespace qelqueue::stomp
