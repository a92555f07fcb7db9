// Bounded writing and reading of queue message bodies, and the package header.
#include "msgformat/queue_format.h"
#include <cstring>
#include "common/contract/queue_status.h"

namespace qmsg {

int32_t wireTypeOfKind(int32_t kind) { return kind == 12 ? kWireViewer : kind + 1; }

void setSequence(uint8_t* id20, int32_t sequence) {
    const auto s = static_cast<uint32_t>(sequence);
    id20[16] = static_cast<uint8_t>(s >> 24);
    id20[17] = static_cast<uint8_t>(s >> 16);
    id20[18] = static_cast<uint8_t>(s >> 8);
    id20[19] = static_cast<uint8_t>(s);
}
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
bool BodyWriter::zeros(size_t n) {
    if (n > static_cast<size_t>(room())) return false;
    std::memset(buf_ + pos_, 0, n);
    pos_ += static_cast<int32_t>(n);
    return true;
}
bool BodyWriter::counted(std::string_view text) {
    if (countedSize(text) > static_cast<size_t>(room())) return false;
    i32(static_cast<int32_t>(text.size() + 1));
    bytes(text.data(), text.size());
    return u8(0);
}
void BodyWriter::patch32(int32_t at, int32_t v) {
    if (at >= 0 && at + 4 <= pos_) std::memcpy(buf_ + at, &v, 4);
}

void GrowingBody::counted(std::string_view text) {
    i32(static_cast<int32_t>(text.size() + 1));
    bytes(text.data(), text.size());
    data_.push_back('\0');
}

bool BodyReader::bytes(void* out, size_t n) {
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
    if (!i32(n) || n < 1) return fail();
    if (!view(static_cast<size_t>(n), text)) return false;
    text.remove_suffix(1);
    return true;
}

namespace {

void writeDate(GrowingBody& b, const DateParts& d) {
    b.i32(d.month);
    b.i32(d.day);
    b.i32(d.year);
    b.i32(d.hour);
    b.i32(d.minute);
    b.f64(d.seconds);
}
bool readDate(BodyReader& r, DateParts& d) {
    return r.i32(d.month) && r.i32(d.day) && r.i32(d.year) && r.i32(d.hour) && r.i32(d.minute) && r.f64(d.seconds);
}

bool readEntry(BodyReader& r, HeaderEntry& e) {
    int32_t k = 0;
    if (!(r.i32(e.wireType) && r.bytes(e.id, kIdLength) && r.i32(e.version) && r.counted(e.description) &&
          r.counted(e.nameValue) && r.counted(e.mimeType) && r.i32(k)))
        return false;
    // Each code takes 4 bytes: a count the body cannot hold is refused before anything is allocated.
    if (k < 0 || static_cast<size_t>(k) > r.remaining() / 4) return false;
    e.partCodes.resize(static_cast<size_t>(k));
    for (int32_t& code : e.partCodes)
        if (!r.i32(code)) return false;
    return true;
}

}  // namespace

void writeHeader(const PackageHeader& h, GrowingBody& out) {
    out.i32(1);
    out.counted({});
    out.i32(kFormatVersion);
    if (!h.nested) out.bytes(h.packageId, kIdLength);
    writeDate(out, h.expiration);
    writeDate(out, h.creation);
    out.counted(h.names);
    out.counted(h.description);
    out.counted(h.nameValue);
    out.counted(h.abstract);
    out.i32(h.partCount);
    out.i32(static_cast<int32_t>(h.entries.size()));
    for (const HeaderEntry& e : h.entries) {
        out.i32(e.wireType);
        out.bytes(e.id, kIdLength);
        out.i32(e.version);
        out.counted(e.description);
        out.counted(e.nameValue);
        out.counted(e.mimeType);
        out.i32(static_cast<int32_t>(e.partCodes.size()));
        for (int32_t code : e.partCodes) out.i32(code);
    }
}

StatusCode readHeader(std::span<const uint8_t> body, bool nested, PackageHeader& out) {
    out = PackageHeader{};
    out.nested = nested;
    BodyReader r(body);
    int32_t marker = 0, version = 0, count = 0;
    std::string_view reserved;
    if (!(r.i32(marker) && r.counted(reserved) && r.i32(version))) return PUB_E_QUEUE_MSG_BAD;
    // A nested header's version is kept as it came; only a top-level one is checked.
    if (!nested && version != kFormatVersion) return PUB_E_PACKAGE_VERSION;
    out.version = version;
    if (!nested && !r.bytes(out.packageId, kIdLength)) return PUB_E_QUEUE_MSG_BAD;
    if (!(readDate(r, out.expiration) && readDate(r, out.creation) && r.counted(out.names) &&
          r.counted(out.description) && r.counted(out.nameValue) && r.counted(out.abstract) && r.i32(out.partCount) &&
          r.i32(count)))
        return PUB_E_QUEUE_MSG_BAD;
    // The smallest entry record takes 47 bytes.
    if (count < 0 || static_cast<size_t>(count) > r.remaining() / 47) return PUB_E_QUEUE_MSG_BAD;
    out.entries.resize(static_cast<size_t>(count));
    for (HeaderEntry& e : out.entries)
        if (!readEntry(r, e)) return PUB_E_QUEUE_MSG_BAD;
    return 0;
}

StatusCode readEntryCount(std::span<const uint8_t> body, bool withObservations, int32_t version, EntryCount& out) {
    out = EntryCount{};
    BodyReader r(body);
    if (!r.i32(out.messages) || out.messages < 0) return PUB_E_QUEUE_MSG_BAD;
    if (withObservations) {
        if (version < 32) {
            int32_t n = 0;
            if (!r.i32(n)) return PUB_E_QUEUE_MSG_BAD;
            out.observations = n;
        } else if (!r.i64(out.observations)) {
            return PUB_E_QUEUE_MSG_BAD;
        }
    }
    return 0;
}

}  // namespace qmsg
