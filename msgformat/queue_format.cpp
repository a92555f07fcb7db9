// Bounded writing and reading of queue message bodies, and the package header.
#include "msgformat/queue_format.h"
#include <cstring>
#include "common/status.h"
#include "msgformat/queue_records.h"
#include "msgformat/dataset_sections.h"

namespace qmsg {

// Turns package headers, entry counts and correlation ids into message bytes and back. BodyWriter
// appends to a fixed buffer and GrowingBody to a string, while BodyReader takes fields off a
// received body in the same order. writeHeader and readHeader go through the same record layouts,
// so a change of order in one must be made in the other. Once a read has failed, the BodyReader
// refuses every later one, so a chain of reads cannot resume at a wrong position.
int32_t wireTypeOfKind(int32_t kind) { return kind == 12 ? kWireViewer : kind + 1; }

// Shifts the unsigned value, so a negative sequence keeps its bit pattern; 258 is stored as 0, 0,
// 1, 2. Bytes 0 to 15 are not touched.
void setSequence(uint8_t* id20, int32_t sequence) {
    const auto s = static_cast<uint32_t>(sequence);
    id20[16] = static_cast<uint8_t>(s >> 24);
    id20[17] = static_cast<uint8_t>(s >> 16);
    id20[18] = static_cast<uint8_t>(s >> 8);
    id20[19] = static_cast<uint8_t>(s);
}
// Each byte is widened to uint32_t before its shift, because a promoted int shifted by 24 could
// reach the sign bit.
int32_t sequenceOf(const uint8_t* id20) {
    return static_cast<int32_t>((uint32_t{id20[16]} << 24) | (uint32_t{id20[17]} << 16) | (uint32_t{id20[18]} << 8) |
                                uint32_t{id20[19]});
}

bool BodyWriter::bytes(const void* p, size_t n) {
    if (n > static_cast<size_t>(room())) return false;
    if (n) std::memcpy(buf_ + pos_, p, n);
    pos_ += static_cast<int32_t>(n);
    return true;
}
// The whole size is checked first, so a text that does not fit leaves no stray count behind. "abc"
// takes 8 bytes: the count 4, three characters and the NUL.
bool BodyWriter::counted(std::string_view text) {
    if (countedSize(text) > static_cast<size_t>(room())) return false;
    i32(static_cast<int32_t>(text.size() + 1));
    bytes(text.data(), text.size());
    return u8(0);
}
void GrowingBody::counted(std::string_view text) {
    i32(static_cast<int32_t>(text.size() + 1));
    bytes(text.data(), text.size());
    data_.push_back('\0');
}

bool BodyReader::bytes(void* out, size_t n) {
    // pos_ never passes the end of the body, so the subtraction cannot wrap, whereas pos_ + n
    // could for a huge n.
    if (!ok_ || n > body_.size() - pos_) return fail();
    if (n) std::memcpy(out, body_.data() + pos_, n);
    pos_ += n;
    return true;
}
bool BodyReader::view(size_t n, std::string_view& out) {
    if (!ok_ || n > body_.size() - pos_) return fail();
    out = std::string_view(reinterpret_cast<const char*>(body_.data() + pos_), n);
    pos_ += n;
    return true;
}
bool BodyReader::skip(size_t n) {
    if (!ok_ || n > body_.size() - pos_) return fail();
    pos_ += n;
    return true;
}
bool BodyReader::counted(std::string_view& text) {
    int32_t n = 0;
    // The count includes the final byte, so an empty text has count 1.
    if (!i32(n) || n < 1) return fail();
    if (!view(static_cast<size_t>(n), text)) return false;
    text.remove_suffix(1);
    return true;
}

void writeHeader(const PackageHeader& h, GrowingBody& out) {
    wire::HeaderStart::write(out, 1, {}, kFormatVersion);
    if (!h.nested) wire::PackageId::write(out, h.packageId);
    wire::HeaderBody::write(out, h.expiration, h.creation, h.names, h.description, h.nameValue, h.abstract);
    wire::HeaderCounts::write(out, h.partCount, static_cast<int32_t>(h.entries.size()));
    for (const HeaderEntry& e : h.entries)
        wire::HeaderEntry::write(out, e.wireType, e.id, e.version, e.description, e.nameValue, e.mimeType, e.partCodes);
}

StatusCode readHeader(std::span<const uint8_t> body, bool nested, PackageHeader& out) {
    out = PackageHeader{};
    out.nested = nested;
    BodyReader r(body);
    int32_t marker = 0, version = 0, count = 0;
    std::string_view reserved;
    if (!wire::HeaderStart::read(r, marker, reserved, version)) return PUB_E_QUEUE_MSG_BAD;
    // A nested header's version is kept as it came; only a top-level one is checked.
    if (!nested && version != kFormatVersion) return PUB_E_PACKAGE_VERSION;
    out.version = version;
    if (!nested && !wire::PackageId::read(r, out.packageId)) return PUB_E_QUEUE_MSG_BAD;
    if (!(wire::HeaderBody::read(r, out.expiration, out.creation, out.names, out.description, out.nameValue,
                                 out.abstract) &&
          wire::HeaderCounts::read(r, out.partCount, count)))
        return PUB_E_QUEUE_MSG_BAD;
    // The smallest entry record takes 47 bytes.
    if (count < 0 || static_cast<size_t>(count) > r.remaining() / 47) return PUB_E_QUEUE_MSG_BAD;
    // Sized only after the count was held against the bytes left: with 100 bytes remaining at most
    // 2 entries pass, so a bad count cannot cause a huge allocation.
    out.entries.resize(static_cast<size_t>(count));
    for (HeaderEntry& e : out.entries)
        if (!wire::HeaderEntry::read(r, e.wireType, e.id, e.version, e.description, e.nameValue, e.mimeType,
                                     e.partCodes))
            return PUB_E_QUEUE_MSG_BAD;
    return 0;
}

StatusCode readEntryCount(std::span<const uint8_t> body, bool withObservations, int32_t version, EntryCount& out) {
    out = EntryCount{};
    BodyReader r(body);
    if (!wire::EntryCount::read(r, out.messages) || out.messages < 0) return PUB_E_QUEUE_MSG_BAD;
    if (withObservations) {
        // The entry's version decides between 4 and 8 bytes; the narrow count is widened, so
        // callers get int64 either way.
        if (version < kDataSetVersionWide) {
            int32_t n = 0;
            if (!wire::ObservationsNarrow::read(r, n)) return PUB_E_QUEUE_MSG_BAD;
            out.observations = n;
        } else if (!wire::ObservationsWide::read(r, out.observations)) {
            return PUB_E_QUEUE_MSG_BAD;
        }
    }
    return 0;
}

}  // namespace qmsg
