// Data set entries from a queue: one sent in binary sections (its count message, then the
// section messages handed to the section load); CSV data sets and archive packages go on to
// their own readers.
#include "common/host_services.h"
#include "msgformat/dataset_sections.h"
#include "msgget/msgget_dataset.h"
#include "msgget/msgget_records.h"
#include "common/status.h"
#include "pkgio/entry_versions.h"

StatusCode msggetRetrieveDataSet(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name);

namespace {

StatusCode nextSection(void* source, int32_t sequence, std::span<const uint8_t>& body) {
    return static_cast<EntryMessages*>(source)->get(sequence, body);
}

}  // namespace

StatusCode msggetRetrieveDataSetEntry(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                      const char* name) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    if (archiveLink(entry) || entry->kind != ENTRY_DATASET)
        return msggetRetrieveDataSet(instance, entry, libref8, nameLength, name);
    if (!entryVersionRead(EntryForm::DataSetMessages, entry->version)) return PUB_E_ENTRY_VERSION;
    if (!libref8) return VX_E_NULL_OBJECT;
    EntryMessages msgs(inst, asQueueEntry(entry), qmsg::kDataSet);
    qmsg::EntryCount count;
    if (StatusCode st = msgs.count(count, true)) return st;
    if (count.observations < 0) return PUB_E_QUEUE_MSG_BAD;
    std::string made;
    SectionLoadRequest request{inst->session, inst->allocator, entry,          msgs.converter(),   libref8,
                               nameLength,    name,            count.messages, count.observations, &made};
    const StatusCode st = mgLoadDataSetSections(request, nextSection, &msgs);
    // The stored name is kept with the entry, for a caller that names its output after it.
    if (!statusFailed(st) && !made.empty() && !entry->name) mgCopyText(inst->allocator, made, &entry->name, &entry->nameLength);
    return st;
}
