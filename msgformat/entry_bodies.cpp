// Readers of the first data message of file, reference and archive entries.
#include "msgformat/entry_bodies.h"
#include <algorithm>
#include "msgformat/queue_records.h"

namespace qmsg {

// Reads the opening fields of file, reference and archive messages through the wire records,
// leaving the reader at the data or returning the rest as a view into the body.
bool readFileHead(BodyReader& r, bool text, FileHead& out) {
    int32_t word = 0;
    return text ? wire::TextFileHead::read(r, word, out.name, out.recordLength)
                : wire::BinaryFileHead::read(r, word, out.name, out.separator, out.flags);
}

bool nextLine(BodyReader& r, std::string_view& line, bool& done) {
    done = r.ok() && r.remaining() == 0;
    if (done) return false;
    return r.counted(line);
}

bool readReferenceHead(std::span<const uint8_t> body, int32_t messages, ReferenceHead& out) {
    BodyReader r(body);
    int32_t word = 0;
    if (!wire::ReferenceHead::read(r, word, out.kind, out.declared)) return false;
    // The product is taken in 64 bits so that a large message count cannot wrap around and distort
    // the limit.
    if (out.declared < 1 || static_cast<int64_t>(out.declared) > static_cast<int64_t>(messages) * kBodyCapacity)
        return false;
    // A text longer than this body yields its first part; bytes after a shorter one are left out.
    return r.view(std::min<size_t>(r.remaining(), static_cast<size_t>(out.declared)), out.part);
}

bool readArchiveHead(std::span<const uint8_t> body, ArchiveHead& out) {
    BodyReader r(body);
    int32_t word = 0;
    return wire::ArchiveHead::read(r, word, out.name, out.index) && r.view(r.remaining(), out.bytes);
}

}  // namespace qmsg
