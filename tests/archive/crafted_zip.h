// Zip archives written byte by byte for the reader tests, with the offsets of every record so
// that a test can damage one field of one header.
#pragma once
#include <zlib.h>
#include <cstdint>
#include <string>
#include <vector>

namespace archtest {

inline void putLe(std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void setLe(std::string& s, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline std::string rawDeflate(const std::string& data) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

struct CraftMember {
    std::string name;
    std::string data;
    std::string comment;
    uint16_t method = 8;           // 0 stored, 8 deflated; another method stores `data` as it is
    uint16_t flags = 0;
    bool zip64 = false;            // sizes (and offset) in Zip64 fields, 0xffffffff in the headers
    std::string centralExtra;      // further extra fields, as bytes
};

// The header fields of one member. A size or offset of 32 bits or more goes into the Zip64
// field (in a local header both sizes do); `zip64` puts them there whatever their value.
struct CraftEntry {
    std::string name, comment, centralExtra;
    uint16_t method = 8, flags = 0;
    uint32_t crc = 0;
    uint64_t size = 0, compressedSize = 0, offset = 0;
    bool zip64 = false;
};

// Offsets of the records of a crafted archive.
struct CraftLayout {
    std::vector<size_t> local, central;
    size_t end = 0, end64 = 0, locator = 0;   // end64/locator 0 unless the Zip64 end is written
    size_t centralStart = 0;
};

inline bool craftBig(uint64_t v) { return v >= 0xffffffffu; }

// The Zip64 field holding `values`, empty when none.
inline std::string craftZip64Field(const std::vector<uint64_t>& values) {
    std::string f;
    if (values.empty()) return f;
    putLe(f, 0x0001, 2);
    putLe(f, 8 * values.size(), 2);
    for (uint64_t v : values) putLe(f, v, 8);
    return f;
}

// The fields both headers share, from the version needed to the name length.
inline void craftCommonFields(std::string& out, const CraftEntry& e, bool zip64, bool sizesInField) {
    putLe(out, zip64 ? 45 : 20, 2);
    putLe(out, e.flags, 2);
    putLe(out, e.method, 2);
    putLe(out, 0x21, 2);     // time
    putLe(out, 0x5a21, 2);   // date
    putLe(out, e.crc, 4);
    putLe(out, sizesInField || craftBig(e.compressedSize) ? 0xffffffffu : e.compressedSize, 4);
    putLe(out, sizesInField || craftBig(e.size) ? 0xffffffffu : e.size, 4);
    putLe(out, e.name.size(), 2);
}

// A local header with its name and extra field (the data follows it).
inline std::string craftLocal(const CraftEntry& e) {
    bool inField = e.zip64 || craftBig(e.size) || craftBig(e.compressedSize);
    std::string extra = craftZip64Field(inField ? std::vector<uint64_t>{e.size, e.compressedSize} : std::vector<uint64_t>{});
    std::string out;
    putLe(out, 0x04034b50, 4);
    craftCommonFields(out, e, inField, inField);
    putLe(out, extra.size(), 2);
    return out + e.name + extra;
}

// A central directory entry with its name, extra fields and comment.
inline std::string craftCentral(const CraftEntry& e) {
    std::vector<uint64_t> values;
    for (uint64_t v : {e.size, e.compressedSize, e.offset})
        if (e.zip64 || craftBig(v)) values.push_back(v);
    std::string extra = craftZip64Field(values) + e.centralExtra;
    std::string out;
    putLe(out, 0x02014b50, 4);
    putLe(out, 0x031e, 2);
    craftCommonFields(out, e, !values.empty(), e.zip64);
    putLe(out, extra.size(), 2);
    putLe(out, e.comment.size(), 2);
    putLe(out, 0, 2);
    putLe(out, 0, 2);
    putLe(out, 0, 4);
    putLe(out, e.zip64 || craftBig(e.offset) ? 0xffffffffu : e.offset, 4);
    return out + e.name + extra + e.comment;
}

// The end records of a directory of `count` entries, `size` bytes at `start`, the Zip64 end
// and its locator first when asked. They begin at `at` in the file; their offsets go to *l.
inline std::string craftEnd(uint64_t count, uint64_t size, uint64_t start, bool zip64End, uint64_t at,
                            CraftLayout* l = nullptr) {
    std::string out;
    if (zip64End) {
        if (l) l->end64 = at;
        putLe(out, 0x06064b50, 4);
        putLe(out, 44, 8);
        putLe(out, 45, 2);
        putLe(out, 45, 2);
        putLe(out, 0, 4);
        putLe(out, 0, 4);
        putLe(out, count, 8);
        putLe(out, count, 8);
        putLe(out, size, 8);
        putLe(out, start, 8);
        if (l) l->locator = at + out.size();
        putLe(out, 0x07064b50, 4);
        putLe(out, 0, 4);
        putLe(out, at, 8);
        putLe(out, 1, 4);
    }
    if (l) l->end = at + out.size();
    putLe(out, 0x06054b50, 4);
    putLe(out, 0, 2);
    putLe(out, 0, 2);
    putLe(out, zip64End ? 0xffff : count, 2);
    putLe(out, zip64End ? 0xffff : count, 2);
    putLe(out, zip64End ? 0xffffffffu : size, 4);
    putLe(out, zip64End ? 0xffffffffu : start, 4);
    putLe(out, 0, 2);
    return out;
}

inline std::string craftZip(const std::vector<CraftMember>& members, CraftLayout* layout = nullptr,
                            bool zip64End = false) {
    CraftLayout l;
    std::string out, central;
    for (const auto& m : members) {
        std::string payload = m.method == 8 ? rawDeflate(m.data) : m.data;
        auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
        CraftEntry e{m.name, m.comment, m.centralExtra, m.method, m.flags, crc, m.data.size(), payload.size(), out.size(), m.zip64};
        l.local.push_back(out.size());
        out += craftLocal(e) + payload;
        l.central.push_back(central.size());   // relative until the directory's start is known
        central += craftCentral(e);
    }
    l.centralStart = out.size();
    for (auto& c : l.central) c += l.centralStart;
    out += central;
    out += craftEnd(members.size(), central.size(), l.centralStart, zip64End, out.size(), &l);
    if (layout) *layout = l;
    return out;
}

inline // Two stored members, "a.txt" and "b.txt"; the Zip64 end records when asked.
std::string twoMembers(CraftLayout* l, bool zip64End = false) {
    std::vector<CraftMember> m(2);
    m[0] = {"a.txt", "first\n", "", 0, 0, false, ""};
    m[1] = {"b.txt", "second\n", "", 0, 0, false, ""};
    return craftZip(m, l, zip64End);
}

}  // namespace archtest
