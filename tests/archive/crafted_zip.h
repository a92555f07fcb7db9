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

// Offsets of the records of a crafted archive.
struct CraftLayout {
    std::vector<size_t> local, central;
    size_t end = 0, end64 = 0, locator = 0;   // end64/locator 0 unless the Zip64 end is written
    size_t centralStart = 0;
};

inline std::string craftZip(const std::vector<CraftMember>& members, CraftLayout* layout = nullptr,
                            bool zip64End = false) {
    CraftLayout l;
    std::string out, central;
    for (const auto& m : members) {
        std::string payload = m.method == 8 ? rawDeflate(m.data) : m.data;
        auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
        uint64_t offset = out.size();
        l.local.push_back(out.size());
        std::string localExtra;
        if (m.zip64) {
            putLe(localExtra, 0x0001, 2);
            putLe(localExtra, 16, 2);
            putLe(localExtra, m.data.size(), 8);
            putLe(localExtra, payload.size(), 8);
        }
        putLe(out, 0x04034b50, 4);
        putLe(out, m.zip64 ? 45 : 20, 2);
        putLe(out, m.flags, 2);
        putLe(out, m.method, 2);
        putLe(out, 0x21, 2);   // time
        putLe(out, 0x5a21, 2); // date
        putLe(out, crc, 4);
        putLe(out, m.zip64 ? 0xffffffffu : payload.size(), 4);
        putLe(out, m.zip64 ? 0xffffffffu : m.data.size(), 4);
        putLe(out, m.name.size(), 2);
        putLe(out, localExtra.size(), 2);
        out += m.name + localExtra + payload;

        std::string extra;
        if (m.zip64) {
            putLe(extra, 0x0001, 2);
            putLe(extra, 24, 2);
            putLe(extra, m.data.size(), 8);
            putLe(extra, payload.size(), 8);
            putLe(extra, offset, 8);
        }
        extra += m.centralExtra;
        l.central.push_back(central.size());   // relative until the directory's start is known
        putLe(central, 0x02014b50, 4);
        putLe(central, 0x031e, 2);
        putLe(central, m.zip64 ? 45 : 20, 2);
        putLe(central, m.flags, 2);
        putLe(central, m.method, 2);
        putLe(central, 0x21, 2);
        putLe(central, 0x5a21, 2);
        putLe(central, crc, 4);
        putLe(central, m.zip64 ? 0xffffffffu : payload.size(), 4);
        putLe(central, m.zip64 ? 0xffffffffu : m.data.size(), 4);
        putLe(central, m.name.size(), 2);
        putLe(central, extra.size(), 2);
        putLe(central, m.comment.size(), 2);
        putLe(central, 0, 2);
        putLe(central, 0, 2);
        putLe(central, 0, 4);
        putLe(central, m.zip64 ? 0xffffffffu : offset, 4);
        central += m.name + extra + m.comment;
    }
    l.centralStart = out.size();
    for (auto& c : l.central) c += l.centralStart;
    out += central;
    uint64_t count = members.size();
    if (zip64End) {
        l.end64 = out.size();
        putLe(out, 0x06064b50, 4);
        putLe(out, 44, 8);
        putLe(out, 45, 2);
        putLe(out, 45, 2);
        putLe(out, 0, 4);
        putLe(out, 0, 4);
        putLe(out, count, 8);
        putLe(out, count, 8);
        putLe(out, central.size(), 8);
        putLe(out, l.centralStart, 8);
        l.locator = out.size();
        putLe(out, 0x07064b50, 4);
        putLe(out, 0, 4);
        putLe(out, l.end64, 8);
        putLe(out, 1, 4);
    }
    l.end = out.size();
    putLe(out, 0x06054b50, 4);
    putLe(out, 0, 2);
    putLe(out, 0, 2);
    putLe(out, zip64End ? 0xffff : count, 2);
    putLe(out, zip64End ? 0xffff : count, 2);
    putLe(out, zip64End ? 0xffffffffu : central.size(), 4);
    putLe(out, zip64End ? 0xffffffffu : l.centralStart, 4);
    putLe(out, 0, 2);
    if (layout) *layout = l;
    return out;
}

}  // namespace archtest
