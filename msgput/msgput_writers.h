// The entry writers of msgput: each reads an entry's content from the host and puts it as the
// entry's message sequence; and the archive-mode writer.
#pragma once
#include <cstdint>
#include "msgput/msgput_records.h"

// Writes one entry (any kind but nested packages) with the 20-byte entry id.
StatusCode msgputWriteEntry(PublishRequest* request, PublishEntry* entry, const uint8_t* id20, QueuePublishContext* ctx);
// A data set in binary form (descriptor, variables, observations, indexes, constraints).
StatusCode msgputWriteDataSet(PublishEntry* entry, const uint8_t* id20, QueuePublishContext* ctx);
// Archive mode: the host's two archive files, each to the destinations that select it.
StatusCode msgputWriteArchive(PublishRequest* request, const uint8_t* firstId20, QueuePublishContext* ctx);
// A catalog, its bytes made by the host's catalog access method run as a task; the task serves
// the rest of the publish.
StatusCode msgputWriteCatalog(PublishEntry* entry, QueuePublishContext* ctx);
// Ends the catalog task, when one runs, and frees its records.
void msgputCatalogEnd(QueuePublishContext* ctx);
// Ends what the writers keep for the whole publish.
void msgputWritersEnd(QueuePublishContext* ctx);
