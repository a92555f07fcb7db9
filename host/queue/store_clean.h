// What `queue clean` takes off a queue of the embedded store: the messages of closed put handles
// that do not make a whole package, and rows whose checksum or seal fails.
#pragma once
#include <sqlite3.h>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "common/status.h"
#include "host/queue/queue_backend.h"
#include "host/queue/store_database.h"

namespace qelqueue::store {

struct CleanPlan {
    std::vector<int64_t> writers;   // closed put handles whose messages are no whole package
    std::vector<int64_t> rows;      // damaged rows (by seq) that name no live put handle
};

// Reads every message of the queue (bodies too: checksums are checked) and judges each closed put
// handle's messages as a retrieval would: whole when a package header and an end message are there
// and every entry's closing message (sequence 0) with the messages its count names (sequences 1
// to the count), each row matching its checksum and seal. Messages of the put handles in `open`
// (publishes under way, or being cleaned otherwise) and rows without writer and seal (stores before
// writers were kept) are never judged. A second row of one message id is a copy: it goes, the
// first stays.
// The entry ids (their first 16 bytes) a package header names, added to ids; false when a
// retrieval cannot read the header (a count past its end, another format version at top level).
// The body is read in the byte order its representation says.
bool headerEntryIds(std::string_view body, bool nested, const Representation& r, std::set<std::string>& ids);

StatusCode planClean(sqlite3* db, const Layout& layout, const QueueName& q, const std::set<int64_t>& open,
                     CleanPlan& out);

}  // namespace qelqueue::store
