// A row of the embedded store as a get reads it, and how it is judged. The checksum covers the
// message a get hands out; the seal covers whose the row is (its message id, queue and writer), so
// a row whose seal holds belongs to its writer's package whatever its damaged fields say: it is
// named by that package, and a damaged row that carries another package's correlation id never
// stands in for that package's own message. Two rows of one message id are a copy: refused.
#pragma once
#include <sqlite3.h>
#include <cstdint>
#include <optional>
#include <string>
#include "common/status.h"
#include "host/queue/queue_backend.h"
#include "host/queue/store_database.h"

namespace qelqueue::store {

struct Row {
    int64_t seq = 0, writer = 0;
    Message message;                       // its body only when read with it
    std::optional<int64_t> checksum, seal;   // none in rows of older stores
    bool withBody = false;
};

// A get's statement for the store's layout: the first row the selection takes after ?2; a
// transaction's body from table bodies, no checksum, writer or seal where an older store has none.
std::string getSql(const Layout& l, const Selection& sel, bool withBody);
// The current row of a stepped get statement.
Row rowOf(const Stmt& s, bool withBody);

bool sealHolds(const Row& r, const std::string& queue);
// True for a row read without its body, or of a store older than checksums.
bool checksumHolds(const Row& r);
// Reads the row's body (a get without it) to check its checksum.
StatusCode readBody(sqlite3* db, Databases& dbs, Row& r);

// What else the queue holds under the row's correlation id: another row of its message id (twice),
// and whether a row of another writer that the selection takes comes after it (rival).
StatusCode othersOf(sqlite3* db, Databases& dbs, const QueueName& q, const Selection& sel, const Row& r, bool& twice,
                    bool& rival);

enum class Damage { Checksum, Seal, Twice };
// VX_E_QUEUE_DAMAGED naming the store file, the queue, the message and the package its seal says
// it belongs to.
StatusCode damaged(sqlite3* db, const QueueName& q, const Row& r, Damage d);

}  // namespace qelqueue::store
