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

namespace qelqueue::store {
namespace {

constexpr size_t kEntryIdBytes = 16;   // a correlation id: the entry id, then a 4-byte big-endian sequence
constexpr double kNestedHeaderType = 100101;   // a nested package's header: its entry's closing message

// The messages of one put handle, as far as wholeness goes.
struct WriterRows {
    int headers = 0, ends = 0;
    std::map<std::string, int64_t> closing;          // entry id -> its count (-1: unreadable)
    std::map<std::string, std::set<uint32_t>> data;  // entry id -> the sequences there

    // Each entry's closing message with a count that reads, and the messages it counts.
    bool entriesWhole() const {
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
    bool whole() const { return headers >= 1 && ends >= 1 && entriesWhole(); }
    // Whether the messages are of a package at all: a header or an end message, or entries whole
    // in themselves (a package whose header and end message are gone). Other messages a put
    // handle wrote through the queue service are not clean's to judge.
    bool ofAPackage() const { return headers > 0 || ends > 0 || (!closing.empty() && entriesWhole()); }
};

// The count an entry's closing message starts with, in the byte order it was written in.
int64_t countOf(const std::string& body, const Representation& r) {
    if (body.size() < 4) return -1;
    uint8_t b[4];
    std::memcpy(b, body.data(), 4);
    const bool big = r.byteOrder == 2 || (r.byteOrder == 0 && std::endian::native == std::endian::big);
    const uint32_t v = big ? (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3])
                           : (uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0]);
    return static_cast<int32_t>(v);
}

// One intact row counted for its writer.
void count(WriterRows& w, double type, std::string correl, const std::string& body, const Representation& r) {
    if (type == kPackageHeaderType) {
        ++w.headers;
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

StatusCode planClean(sqlite3* db, const Layout& layout, const QueueName& q, const std::set<int64_t>& open,
                     CleanPlan& out) {
    out = {};
    if (!layout.writers) return 0;
    std::map<int64_t, WriterRows> writers;
    Stmt s(db, selectRows(layout).c_str());
    if (!s.ok()) return storeFailure(db, "cleaning the queue");
    s.text(1, q.queue);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        const int64_t writer = s.int64(7);
        if (writer == 0 || open.count(writer)) continue;
        Message m;
        m.id = s.blob(1);
        m.correlation = s.blob(2);
        m.type = s.dbl(3);
        m.representation = unpackRepresentation(s.int64(4));
        m.body = s.blob(5);
        const bool intact = (s.null(6) || s.int64(6) == messageChecksum(m)) &&
                            (s.null(8) || s.int64(8) == rowSeal(m.id, q.queue, writer));
        if (intact)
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
