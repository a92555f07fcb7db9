// Journal forwarder and the journal's failure status.
#include "common/journal_message.h"

// Hands the insertions to the journal as a pointer and a count, and derives a nonzero failure
// status from a journal.
StatusCode pubJournalMessage(Journal* journal, int32_t severity, StatusCode status,
                             std::span<const Insertion> insertions) {
    if (!journal) return VX_E_BAD_OBJECT;
    return journal->log(journal, severity, status, insertions.data(), static_cast<int32_t>(insertions.size()));
}

StatusCode pubJournalFailureStatus(Journal* journal) {
    if (!journal || journal->stamp != kJournalStamp) return VX_E_BAD_OBJECT;
    StatusCode last = 0;
    StatusCode st = journal->lastStatus(journal, &last);
    // When the query itself fails, its own status is the answer and last is not used.
    if (st != 0) return st;
    return last != 0 ? last : VX_E_NOMEM;
}
