// Writes a status's message with typed insertions to a journal (Journal.log).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <span>
#include "common/host_objects.h"

// Returns what the journal returns; VX_E_BAD_OBJECT for a null journal.
StatusCode pubJournalMessage(Journal* journal, int32_t severity, StatusCode status,
                             std::span<const Insertion> insertions = {});
inline StatusCode pubJournalMessage(Journal* journal, int32_t severity, StatusCode status,
                                    std::initializer_list<Insertion> insertions) {
    return pubJournalMessage(journal, severity, status,
                             std::span<const Insertion>(insertions.begin(), insertions.size()));
}

// The status to report when a host object cannot be made or a call fails without a status
// of its own: the journal's last status when the journal is live (stamp 0x66666666), with 0
// read as VX_E_NOMEM; VX_E_BAD_OBJECT otherwise. Never 0.
StatusCode pubJournalFailureStatus(Journal* journal);
