// The first data message of the entries msgget reads whole: files (and CSV data sets), references
// and archives. Every reader checks its counts against the body and answers false when a field
// runs past it.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include "msgformat/queue_format.h"

namespace qmsg {

struct FileHead {
    std::string_view name;       // the stored file name
    int32_t recordLength = 0;    // text files
    uint8_t separator = 0;       // binary files: the CSV separator and flags of a CSV data set
    int32_t flags = 0;
};
// Leaves r at the file's data (counted lines of a text file, the bytes of a binary one).
bool readFileHead(BodyReader& r, bool text, FileHead& out);

// The next counted line of a text file's message; false at the end of the body (done true) or
// when a count runs past it (done false).
bool nextLine(BodyReader& r, std::string_view& line, bool& done);

struct ReferenceHead {
    int32_t kind = 0;
    int32_t declared = 0;        // the text's length with its NUL
    std::string_view part;       // the text's first part
};
// The declared length must fit into the messages the entry announced.
bool readReferenceHead(std::span<const uint8_t> body, int32_t messages, ReferenceHead& out);

struct ArchiveHead {
    std::string_view name;
    int32_t index = 0;
    std::string_view bytes;      // the archive's first bytes
};
bool readArchiveHead(std::span<const uint8_t> body, ArchiveHead& out);

}  // namespace qmsg
