// What both queue backends share: queue paths, selections and correlation ids.
#include <bit>
#include <cctype>
#include "common/host_objects.h"
#include "host/core/host.h"
#include "host/queue/queue_backend.h"

namespace qelqueue {

bool splitQueuePath(const std::string& path, QueueName& out) {
    size_t cut = path.find_first_of("/:\\");
    if (cut == std::string::npos) {
        out.manager = "default";
        out.queue = path;
    } else {
        out.manager = cut == 0 ? "default" : path.substr(0, cut);
        out.queue = path.substr(cut + 1);
    }
    // A manager names a file: keep it to a safe alphabet.
    for (char& c : out.manager)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') || c == '.') c = '_';
    return !out.queue.empty();
}

std::string trimCorrelation(std::string c) {
    while (!c.empty() && c.back() == '\0') c.pop_back();
    return c;
}

int64_t packRepresentation(const Representation& r) {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint8_t>(r.byteOrder))) |
                                (static_cast<uint64_t>(static_cast<uint32_t>(r.encoding)) << 8) |
                                (static_cast<uint64_t>(static_cast<uint32_t>(r.reserved) & 0xffffffu) << 40));
}

Representation unpackRepresentation(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    Representation r;
    r.byteOrder = static_cast<int32_t>(u & 0xffu);
    r.encoding = static_cast<int32_t>(static_cast<uint32_t>(u >> 8));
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
    r.encoding = enc == kEncodingUtf8 ? 0 : enc;
    return r;
}

bool needsConversion(const Representation& r, const Representation& session) {
    auto order = [](int32_t o) { return o ? o : hostOrder(); };
    auto enc = [](int32_t e) { return e ? e : kEncodingUtf8; };
    return order(r.byteOrder) != order(session.byteOrder) || enc(r.encoding) != enc(session.encoding);
}

StatusCode Backend::browseAll(const QueueName& q, const std::function<bool(Message&)>& each) {
    std::string cursor;
    for (;;) {
        Message m;
        bool found = false;
        if (StatusCode st = get(q, Selection{}, cursor, false, true, 0, m, found)) return st;
        if (!found || !each(m)) return 0;
    }
}

bool selects(const Selection& sel, const Message& m) {
    if (sel.type && *sel.type != m.type) return false;
    if (sel.correlation && trimCorrelation(*sel.correlation) != trimCorrelation(m.correlation)) return false;
    if (sel.id && *sel.id != m.id) return false;
    return true;
}

}  // namespace qelqueue
