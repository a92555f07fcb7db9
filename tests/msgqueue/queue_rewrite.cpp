// Rewrites stored messages into another data representation, as a machine of that form would
// have put them.
#include <sqlite3.h>
#include <memory>
#include "common/host_services.h"
#include "tests/msgqueue/queue_test_support.h"

namespace qtest {
namespace {

std::string configValue(const char* name) {
    char buf[1024];
    int64_t n = 0;
    if (vxConfigValueGet(name, static_cast<int32_t>(std::strlen(name)), buf, sizeof buf, &n) != 0 || n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// The store's rows are updated in place: ids, correlation ids and order stay.
int rewriteStored(const qelqueue::QueueName& q, const qelqueue::Representation& form, const SenderBody& toSender) {
    const std::string file = qelqueue::storeFolder() + "/" + q.manager + ".qdb";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, sqlite3_close);
    sqlite3_busy_timeout(db, 15000);
    struct Row {
        int64_t seq;
        qelqueue::Message m;
    };
    std::vector<Row> rows;
    sqlite3_stmt* s = nullptr;
    // A transaction's bodies are kept apart from its rows.
    sqlite3_prepare_v2(db, "SELECT m.seq, m.msgtype, m.correl, coalesce(b.body, m.body), m.msgid FROM messages m"
                       " LEFT JOIN bodies b ON b.id = m.body_id WHERE m.queue = ?1 AND m.txn = 0 ORDER BY m.seq",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, q.queue.c_str(), -1, SQLITE_TRANSIENT);
    auto blob = [&](int c) {
        const void* p = sqlite3_column_blob(s, c);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, c)))
                 : std::string();
    };
    while (sqlite3_step(s) == SQLITE_ROW)
        if (auto body = toSender(sqlite3_column_double(s, 1), blob(2), blob(3))) {
            Row r{sqlite3_column_int64(s, 0), {}};
            r.m.id = blob(4);
            r.m.correlation = blob(2);
            r.m.type = sqlite3_column_double(s, 1);
            r.m.representation = form;
            r.m.body = std::move(*body);
            rows.push_back(std::move(r));
        }
    sqlite3_finalize(s);
    // As a sender of that form would have put it: the row's checksum goes with its new body.
    sqlite3_prepare_v2(db, "UPDATE messages SET body = ?1, representation = ?2, checksum = ?4, body_id = NULL WHERE seq = ?3",
                       -1, &s, nullptr);
    for (const Row& r : rows) {
        sqlite3_reset(s);
        sqlite3_bind_blob(s, 1, r.m.body.data(), static_cast<int>(r.m.body.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, qelqueue::packRepresentation(form));
        sqlite3_bind_int64(s, 3, r.seq);
        sqlite3_bind_int64(s, 4, qelqueue::messageChecksum(r.m));
        if (sqlite3_step(s) != SQLITE_DONE) {
            sqlite3_finalize(s);
            return -1;
        }
    }
    sqlite3_finalize(s);
    return static_cast<int>(rows.size());
}

// The broker's messages are taken off the queue and sent again in order (they get new ids). The
// order is the browse's: each is taken by its id, since consecutive takes of "the next message"
// on a loaded broker may meet one still on its way back from the consumer before.
int rewriteBrokered(const std::string& url, const std::string& path, const qelqueue::QueueName& q,
                    const qelqueue::Representation& form, const SenderBody& toSender) {
    std::unique_ptr<qelqueue::Backend> b;
    if (qelqueue::makeBrokerBackend(url, configValue(qelqueue::kBrokerUserConfig),
                                    configValue(qelqueue::kBrokerPasswordConfig), b))
        return -1;
    std::vector<qelqueue::Message> listed;
    if (qelqueue::browseQueue(path, listed)) return -1;
    std::vector<qelqueue::Message> all;
    for (const qelqueue::Message& l : listed) {
        qelqueue::Selection byId;
        byId.id = l.id;
        qelqueue::Message m;
        bool found = false;
        std::string cursor;
        if (b->get(q, byId, cursor, true, true, 5, m, found) || !found) return -1;
        all.push_back(std::move(m));
    }
    int rewritten = 0;
    for (qelqueue::Message& m : all) {
        if (auto body = toSender(m.type, qelqueue::trimCorrelation(m.correlation), m.body)) {
            m.body = std::move(*body);
            m.representation = form;
            ++rewritten;
        }
        if (b->put(q, m, 0)) return -1;
    }
    return rewritten;
}

}  // namespace

int rewriteMessages(const std::string& path, const qelqueue::Representation& form, const SenderBody& toSender) {
    qelqueue::QueueName q;
    if (!qelqueue::splitQueuePath(path, q)) return -1;
    const std::string broker = configValue(qelqueue::kBrokerConfig);
    return broker.empty() ? rewriteStored(q, form, toSender) : rewriteBrokered(broker, path, q, form, toSender);
}

}  // namespace qtest
