// Rows of the embedded store as gets read them, judged by their checksum and seal.
#include "host/queue/store_rows.h"
#include "common/hex_text.h"
#include "common/services/queue_types.h"
#include "host/core/host.h"

namespace qelqueue::store {
namespace {

std::string headerNamed(const std::string& correl, const std::string& id) {
    return "the package whose header has correlation id " + pubShownBytes(trimCorrelation(correl), 40) +
           " (message id " + pubHexText(id) + ")";
}

// The writer whose seal the row carries, of the writers of the queue; 0 when none is (its queue
// column changed too, or its message id).
int64_t sealedWriter(sqlite3* db, const QueueName& q, const Row& r) {
    if (!r.seal) return 0;
    Stmt s(db, "SELECT DISTINCT writer FROM messages WHERE queue = ?1");
    s.text(1, q.queue);
    while (s.step() == SQLITE_ROW)
        if (rowSeal(r.message.id, q.queue, s.int64(0)) == *r.seal) return s.int64(0);
    return 0;
}

// Whether another writer's header holds this correlation id too: a header whose checksum fails
// may carry one copied from it, and is then not named by it.
bool sharedByAnother(sqlite3* db, const QueueName& q, const Row& r) {
    Stmt s(db, "SELECT 1 FROM messages WHERE queue = ?1 AND correl = ?2 AND msgtype = ?3 AND writer <> ?4 AND txn = 0 "
               "LIMIT 1");
    s.text(1, q.queue).bind(2, r.message.correlation).real(3, kPackageHeaderType).num(4, r.writer);
    return s.step() == SQLITE_ROW;
}

// The package a row belongs to (its writer's), as a person finds it in a listing of the queue: by
// its header, or, when the row is that header and its fields are in doubt, by its end message;
// empty when the store cannot tell.
std::string packageOf(sqlite3* db, const QueueName& q, const Row& r, int64_t writer, bool fieldsSound) {
    const Message& m = r.message;
    if (m.type == kPackageHeaderType && (fieldsSound || !sharedByAnother(db, q, r))) return headerNamed(m.correlation, m.id);
    if (!writer) return {};
    for (double type : {kPackageHeaderType, kPackageEndType}) {
        Stmt s(db, "SELECT correl, msgid FROM messages WHERE queue = ?1 AND writer = ?2 AND msgtype = ?3 AND txn = 0 "
                   "AND msgid <> ?4 LIMIT 1");
        s.text(1, q.queue).num(2, writer).real(3, type).bind(4, m.id);
        if (s.step() != SQLITE_ROW) continue;
        if (type == kPackageHeaderType) return headerNamed(s.blob(0), s.blob(1));
        return "the package whose end message has correlation id " + pubShownBytes(trimCorrelation(s.blob(0)), 40);
    }
    return {};
}

}  // namespace

std::string getSql(const Layout& l, const Selection& sel, bool withBody) {
    const std::string body = l.bodiesApart ? "coalesce(b.body, m.body)" : "m.body";
    std::string sql = "SELECT m.seq, m.msgid, m.correl, m.msgtype, m.representation, ";
    sql += withBody ? body : "NULL";
    sql += l.checksums ? ", m.checksum" : ", NULL";
    sql += l.writers ? ", m.writer" : ", 0";
    sql += l.seals ? ", m.seal" : ", NULL";
    sql += " FROM messages m";
    if (l.bodiesApart && withBody) sql += " LEFT JOIN bodies b ON b.id = m.body_id";
    sql += " WHERE m.queue = ?1 AND m.txn = 0 AND m.seq > ?2";
    if (sel.type) sql += " AND m.msgtype = ?3";
    if (sel.correlation) sql += " AND m.correl = ?4";
    if (sel.id) sql += " AND m.msgid = ?5";
    return sql + " ORDER BY m.seq LIMIT 1";
}

Row rowOf(const Stmt& s, bool withBody) {
    Row r;
    r.seq = s.int64(0);
    r.message.id = s.blob(1);
    r.message.correlation = s.blob(2);
    r.message.type = s.dbl(3);
    r.message.representation = unpackRepresentation(s.int64(4));
    if (withBody) r.message.body = s.blob(5);
    if (!s.null(6)) r.checksum = s.int64(6);
    r.writer = s.int64(7);
    r.message.writer = static_cast<uint64_t>(r.writer);
    if (!s.null(8)) r.seal = s.int64(8);
    r.withBody = withBody;
    return r;
}

bool sealHolds(const Row& r, const std::string& queue) {
    return !r.seal || *r.seal == rowSeal(r.message.id, queue, r.writer);
}

bool checksumHolds(const Row& r) { return !r.withBody || !r.checksum || *r.checksum == messageChecksum(r.message); }

StatusCode readBody(sqlite3* db, Databases& dbs, Row& r) {
    const std::string body = dbs.layout(db).bodiesApart ? "coalesce(b.body, m.body)" : "m.body";
    Stmt s(db, ("SELECT " + body + " FROM messages m" +
                (dbs.layout(db).bodiesApart ? " LEFT JOIN bodies b ON b.id = m.body_id" : "") + " WHERE m.seq = ?1")
                   .c_str());
    s.num(1, r.seq);
    if (s.step() != SQLITE_ROW) return storeFailure(db, "reading a message");
    r.message.body = s.blob(0);
    r.withBody = true;
    return 0;
}

StatusCode othersOf(sqlite3* db, Databases& dbs, const QueueName& q, const Selection& sel, const Row& r, bool& twice,
                    bool& rival) {
    twice = rival = false;
    // (Rows of a store older than writers have none: theirs is 0.)
    Stmt s(dbs.prepared(db, std::string("SELECT seq, msgid, msgtype, ") + (dbs.layout(db).writers ? "writer" : "0") +
                                " FROM messages WHERE queue = ?1 AND correl = ?2 AND txn = 0 AND seq <> ?3"));
    if (!s.ok()) return storeFailure(db, "reading a message");
    s.text(1, q.queue).bind(2, r.message.correlation).num(3, r.seq);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        twice = twice || s.blob(1) == r.message.id;
        rival = rival || (sel.correlation && s.int64(0) > r.seq && s.int64(3) != r.writer &&
                          (!sel.type || s.dbl(2) == *sel.type));
    }
    return rc == SQLITE_DONE ? 0 : storeFailure(db, "reading a message");
}

StatusCode damaged(sqlite3* db, const QueueName& q, const Row& r, Damage d) {
    const Message& m = r.message;
    const std::string package =
        packageOf(db, q, r, d == Damage::Seal ? sealedWriter(db, q, r) : r.writer, d != Damage::Checksum);
    const char* what = d == Damage::Checksum ? "does not match the checksum stored with it"
                       : d == Damage::Seal   ? "does not match the seal stored with it over its put handle and queue"
                                             : "is held by two rows of the store (one is a copy)";
    return qelhost::fileFailure(VX_E_QUEUE_DAMAGED,
                                std::string("queue store ") + sqlite3_db_filename(db, "main") + ", queue " +
                                    pubShownBytes(q.queue) + ": the message " + pubHexText(m.id) + " (type " +
                                    std::to_string(static_cast<int64_t>(m.type)) + ", correlation id " +
                                    pubShownBytes(trimCorrelation(m.correlation), 40) + ") " + what +
                                    (package.empty() ? "" : "; it belongs to " + package),
                                0);
}

}  // namespace qelqueue::store
