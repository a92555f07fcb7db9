// The judgement of `queue clean` on the embedded store: which closed put handles' messages make no
// whole package, and which rows are damaged. A retrieval reads a package by its header's entry
// ids; the store knows the same package as the messages of one put handle (writer), whose column
// the seal covers. A package is whole for clean exactly when a retrieval can read it whole, so
// clean never removes what a retrieval reads, and removes every package a retrieval leaves out
// as damaged or incomplete (unless its put handle is still open).
#include "host/queue/store_clean.h"
#include <bit>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace qelqueue::store {
namespace {

constexpr size_t kEntryIdBytes = 16;   // a correlation id: the entry id, then a 4-byte big-endian sequence
constexpr double kNestedHeaderType = 100101;   // a nested package's header: its entry's closing message

// The messages of one put handle, as far as wholeness goes.
struct WriterRows {
    int headers = 0, ends = 0;
    bool headerUnread = false;                       // a package header that a retrieval cannot read
    std::set<std::string> named;                     // the entry ids its headers name
    std::map<std::string, int64_t> closing;          // entry id -> its count (-1: unreadable)
    std::map<std::string, std::set<uint32_t>> data;  // entry id -> the sequences there

    // Each entry its headers name, and each one with messages, has its closing message with a
    // count that reads, and the messages it counts.
    bool entriesWhole() const {
        for (const std::string& id : named)
            if (!closing.count(id)) return false;
        for (const auto& [id, seqs] : data)
            if (!closing.count(id)) return false;
        for (const auto& [id, count] : closing) {
            auto it = data.find(id);
            const size_t have = it == data.end() ? 0 : it->second.size();
            if (count < 0 || have != static_cast<size_t>(count)) return false;
            if (count > 0 && (*it->second.begin() != 1 || *it->second.rbegin() != static_cast<uint32_t>(count)))
                return false;
        }
        return true;
    }
    bool whole() const { return headers >= 1 && ends >= 1 && !headerUnread && entriesWhole(); }
    // Whether the messages are of a package at all: a header or an end message, or entries whole
    // in themselves (a package whose header and end message are gone). Other messages a put
    // handle wrote through the queue service are not clean's to judge.
    bool ofAPackage() const { return headers > 0 || ends > 0 || (!closing.empty() && entriesWhole()); }
};

bool bigEndian(const Representation& r) {
    return r.byteOrder == 2 || (r.byteOrder == 0 && std::endian::native == std::endian::big);
}

// Reads a package header's fields in the byte order it was written in, as a retrieval reads
// them: every count is checked against what is left of the body before it is used.
class HeaderReader {
public:
    HeaderReader(std::string_view body, bool big) : rest_(body), big_(big) {}
    bool i32(int32_t& v) {
        if (rest_.size() < 4) return false;
        uint8_t b[4];
        std::memcpy(b, rest_.data(), 4);
        rest_.remove_prefix(4);
        const uint32_t u = big_ ? (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3])
                                : (uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0]);
        v = static_cast<int32_t>(u);
        return true;
    }
    bool skip(size_t n) {
        if (rest_.size() < n) return false;
        rest_.remove_prefix(n);
        return true;
    }
    bool bytes(size_t n, std::string& out) {
        if (rest_.size() < n) return false;
        out.assign(rest_.data(), n);
        return skip(n);
    }
    // A counted text: int32 n (its NUL included, so at least 1), then n bytes.
    bool text() {
        int32_t n = 0;
        return i32(n) && n >= 1 && skip(static_cast<size_t>(n));
    }
    bool texts(int k) {
        for (int i = 0; i < k; ++i)
            if (!text()) return false;
        return true;
    }
    size_t left() const { return rest_.size(); }

private:
    std::string_view rest_;
    bool big_;
};

constexpr int32_t kFormatVersion = 1;
constexpr size_t kDateBytes = 5 * 4 + 8;      // month, day, year, hour, minute; seconds (double)
constexpr size_t kSmallestEntryBytes = 47;    // type, id, version, three empty texts, no part codes

// The count an entry's closing message starts with, in the byte order it was written in.
int64_t countOf(const std::string& body, const Representation& r) {
    HeaderReader in(body, bigEndian(r));
    int32_t v = 0;
    return in.i32(v) ? v : -1;
}

// One intact row counted for its writer.
void count(WriterRows& w, double type, std::string correl, const std::string& body, const Representation& r) {
    if (type == kPackageHeaderType) {
        ++w.headers;
        if (!headerEntryIds(body, false, r, w.named)) w.headerUnread = true;
        return;
    }
    if (type == kPackageEndType) {
        ++w.ends;
        return;
    }
    correl = trimCorrelation(std::move(correl));
    if (correl.size() > kEntryIdBytes + 4) return;   // not of the package format: not judged
    correl.resize(kEntryIdBytes + 4, '\0');
    const std::string id = correl.substr(0, kEntryIdBytes);
    uint32_t seq = 0;
    for (size_t i = kEntryIdBytes; i < correl.size(); ++i) seq = seq << 8 | static_cast<uint8_t>(correl[i]);
    if (seq != 0)
        w.data[id].insert(seq);
    else
        w.closing[id] = type == kNestedHeaderType ? 0 : countOf(body, r);
    // A nested header a retrieval cannot read fails its entry when the entry is read; only the
    // entries of one it reads are looked for.
    if (type == kNestedHeaderType) headerEntryIds(body, true, r, w.named);
}

std::string selectRows(const Layout& l) {
    std::string sql = "SELECT m.seq, m.msgid, m.correl, m.msgtype, m.representation, ";
    sql += l.bodiesApart ? "coalesce(b.body, m.body)" : "m.body";
    sql += l.checksums ? ", m.checksum" : ", NULL";
    sql += ", m.writer";
    sql += l.seals ? ", m.seal" : ", NULL";
    sql += " FROM messages m";
    if (l.bodiesApart) sql += " LEFT JOIN bodies b ON b.id = m.body_id";
    return sql + " WHERE m.queue = ?1 AND m.txn = 0 ORDER BY m.seq";
}

}  // namespace

bool headerEntryIds(std::string_view body, bool nested, const Representation& r, std::set<std::string>& ids) {
    HeaderReader in(body, bigEndian(r));
    int32_t marker = 0, version = 0, parts = 0, count = 0;
    if (!(in.i32(marker) && in.text() && in.i32(version))) return false;
    if (!nested && version != kFormatVersion) return false;
    if (!nested && !in.skip(kEntryIdBytes + 4)) return false;
    if (!(in.skip(2 * kDateBytes) && in.texts(4) && in.i32(parts) && in.i32(count))) return false;
    if (count < 0 || static_cast<size_t>(count) > in.left() / kSmallestEntryBytes) return false;
    std::set<std::string> found;
    for (int32_t k = 0; k < count; ++k) {
        int32_t wire = 0, entryVersion = 0, codes = 0;
        std::string id;
        if (!(in.i32(wire) && in.bytes(kEntryIdBytes, id) && in.skip(4) && in.i32(entryVersion) && in.texts(3) &&
              in.i32(codes) && codes >= 0 && static_cast<size_t>(codes) <= in.left() / 4 &&
              in.skip(static_cast<size_t>(codes) * 4)))
            return false;
        found.insert(std::move(id));
    }
    ids.merge(found);
    return true;
}

StatusCode planClean(sqlite3* db, const Layout& layout, const QueueName& q, const std::set<int64_t>& open,
                     CleanPlan& out) {
    out = {};
    if (!layout.writers) return 0;
    std::map<int64_t, WriterRows> writers;
    std::set<std::string> ids;   // of the intact rows counted: a second row of one is a copy
    Stmt s(db, selectRows(layout).c_str());
    if (!s.ok()) return storeFailure(db, "cleaning the queue");
    s.text(1, q.queue);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        const int64_t writer = s.int64(7);
        // A row of a store older than writers has neither writer nor seal; a sealed one whose
        // writer reads 0 is judged by its seal.
        if ((writer == 0 && s.null(8)) || open.count(writer)) continue;
        Message m;
        m.id = s.blob(1);
        m.correlation = s.blob(2);
        m.type = s.dbl(3);
        m.representation = unpackRepresentation(s.int64(4));
        m.body = s.blob(5);
        const bool intact = (s.null(6) || s.int64(6) == messageChecksum(m)) &&
                            (s.null(8) || s.int64(8) == rowSeal(m.id, q.queue, writer));
        if (intact && writer == 0) continue;   // sealed as no put handle's: not clean's to judge
        if (intact && ids.insert(m.id).second)
            count(writers[writer], m.type, std::move(m.correlation), m.body, m.representation);
        else
            out.rows.push_back(s.int64(0));   // no retrieval reads it: its package is not whole either
    }
    if (rc != SQLITE_DONE) return storeFailure(db, "cleaning the queue");
    for (const auto& [writer, rows] : writers)
        if (rows.ofAPackage() && !rows.whole()) out.writers.push_back(writer);
    return 0;
}

}  // namespace qelqueue::store
