// What both queue backends share: queue paths, selections and correlation ids.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <libdeflate.h>
#include "common/host_objects.h"
#include "common/percent_encode.h"
#include "host/core/host.h"
#include "host/queue/queue_backend.h"

namespace qelqueue {

bool splitQueuePath(const std::string& path, QueueName& out) {
    // The first separator splits, so "QM/A:B" gives manager "QM" and queue "A:B", while ":A" has
    // an empty manager part and falls to "default".
    size_t cut = path.find_first_of("/:\\");
    if (cut == std::string::npos) {
        out.manager = "default";
        out.queue = path;
    } else {
        out.manager = cut == 0 ? "default" : path.substr(0, cut);
        out.queue = path.substr(cut + 1);
    }
    // With no separator in the queue name find_last_of gives npos, which differs from size() - 1
    // for a non-empty name, so plain names pass.
    return !out.queue.empty() && out.queue.find_last_of("/:\\") != out.queue.size() - 1;
}

namespace {
// isalnum follows the locale and may accept bytes above 0x7f, so both callers also require c <
// 0x80 to keep file names independent of it.
bool plainInFileName(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }
}  // namespace

std::string storeFileOf(const std::string& manager) {
    std::string out = pubPercentEncoded(manager, [](unsigned char c) { return plainInFileName(c) && c < 0x80; });
    if (out.empty() || out.size() > kMaxStoreFileName) return {};
    return out + ".qdb";
}

bool managerOfStoreFile(const std::string& fileName, std::string& manager) {
    const std::string ext = ".qdb";
    if (fileName.size() <= ext.size() || fileName.compare(fileName.size() - ext.size(), ext.size(), ext) != 0) return false;
    manager.clear();
    for (size_t i = 0; i + ext.size() < fileName.size(); ++i) {
        const auto c = static_cast<unsigned char>(fileName[i]);
        // Both hex digits must lie before the extension: in "%41.qdb" (7 bytes) i is 0 and 0 + 2 +
        // 4 < 7 holds. That name decodes to "A" but is refused at the end, because "A" is spelled
        // "A.qdb". On false, manager may hold a partial or refused name.
        if (c == '%' && i + 2 + ext.size() < fileName.size() && std::isxdigit(static_cast<unsigned char>(fileName[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(fileName[i + 2]))) {
            manager += static_cast<char>(std::stoi(fileName.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (plainInFileName(c) && c < 0x80) {
            manager += static_cast<char>(c);
        } else {
            return false;
        }
    }
    // Only the one spelling storeFileOf gives is a manager's file.
    return storeFileOf(manager) == fileName;
}

std::string trimCorrelation(std::string c) {
    while (!c.empty() && c.back() == '\0') c.pop_back();
    return c;
}

namespace {
// CRC-32 over fields, each preceded by its length (libdeflate's, the same value as zlib's and
// several times faster: an open reads every body once more to check it).
struct CountedCrc {
    uint32_t crc = 0;
    void field(const void* p, size_t n) {
        // The length goes in first, so "ab","c" and "a","bc" give different sums, and an empty
        // field still counts.
        const uint64_t count = n;
        crc = libdeflate_crc32(crc, &count, sizeof count);
        crc = libdeflate_crc32(crc, p, n);
    }
};
}  // namespace

int64_t messageChecksum(const Message& m) {
    CountedCrc c;
    // Trimmed as in selects, so an id padded with NULs and its short form give the same checksum.
    const std::string correlation = trimCorrelation(m.correlation);
    const int64_t representation = packRepresentation(m.representation);
    c.field(m.id.data(), m.id.size());
    c.field(correlation.data(), correlation.size());
    c.field(&m.type, sizeof m.type);
    c.field(&representation, sizeof representation);
    c.field(m.body.data(), m.body.size());
    return static_cast<int64_t>(c.crc);
}

int64_t rowSeal(const std::string& id, const std::string& queue, int64_t writer) {
    CountedCrc c;
    c.field(id.data(), id.size());
    c.field(queue.data(), queue.size());
    c.field(&writer, sizeof writer);
    return static_cast<int64_t>(c.crc);
}

int64_t packRepresentation(const Representation& r) {
    // Each word is made unsigned at its own width before widening; a negative encoding would
    // otherwise sign-extend over the reserved bits. Byte order 2, encoding 5, reserved 1 pack to 2
    // + 5 * 256 + 2^40.
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint8_t>(r.byteOrder))) |
                                (static_cast<uint64_t>(static_cast<uint32_t>(r.encoding)) << 8) |
                                (static_cast<uint64_t>(static_cast<uint32_t>(r.reserved) & 0xffffffu) << 40));
}

Representation unpackRepresentation(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    Representation r;
    r.byteOrder = static_cast<int32_t>(u & 0xffu);
    r.encoding = static_cast<int32_t>(static_cast<uint32_t>(u >> 8));
    // The unsigned shift brings in zeros, so the result is 0 to 0xffffff; a reserved word outside
    // that range does not survive the round trip.
    r.reserved = static_cast<int32_t>(u >> 40);
    return r;
}

namespace {
constexpr int32_t kLittleEndian = 1, kBigEndian = 2;
int32_t hostOrder() { return std::endian::native == std::endian::big ? kBigEndian : kLittleEndian; }
}  // namespace

Representation sessionRepresentation() {
    Representation r;
    r.byteOrder = hostOrder();
    qelhost::HostRuntime* rt = qelhost::currentRuntime();
    const int32_t enc = rt ? rt->config().sessionEncoding : kEncodingUtf8;
    // UTF-8 is written as 0, the same form a default Representation has.
    r.encoding = enc == kEncodingUtf8 ? 0 : enc;
    return r;
}

bool needsConversion(const Representation& r, const Representation& session) {
    // Zeros are resolved before comparing, so on a little-endian host orders 0 and 1 need no
    // conversion. The reserved word plays no part.
    auto order = [](int32_t o) { return o ? o : hostOrder(); };
    auto enc = [](int32_t e) { return e ? e : kEncodingUtf8; };
    return order(r.byteOrder) != order(session.byteOrder) || enc(r.encoding) != enc(session.encoding);
}

StatusCode Backend::browseAll(const QueueName& q, const std::function<bool(Message&)>& each) {
    std::string cursor;
    for (;;) {
        Message m;
        bool found = false;
        // The same cursor goes into every get, which moves it past the message returned; nothing
        // is removed or waited for.
        if (StatusCode st = get(q, Selection{}, cursor, false, true, 0, m, found)) return st;
        if (!found || !each(m)) return 0;
    }
}

bool selects(const Selection& sel, const Message& m) {
    if (sel.type && *sel.type != m.type) return false;
    // A correlation that is present but empty selects only messages without one, unlike an absent
    // field.
    if (sel.correlation && trimCorrelation(*sel.correlation) != trimCorrelation(m.correlation)) return false;
    if (sel.id && *sel.id != m.id) return false;
    return true;
}

}  // namespace qelqueue
