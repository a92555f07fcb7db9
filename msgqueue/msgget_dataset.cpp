// Data set entries from a queue: one sent in binary sections (its count message, then the
// section messages handed to the section load); CSV data sets and archive packages go on to
// their own readers.
#include "common/host_services.h"
#include "msgqueue/dataset_sections.h"
#include "msgqueue/msgget_dataset.h"
#include "msgqueue/msgget_records.h"
#include "msgqueue/queue_status.h"

StatusCode msggetRetrieveDataSet(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name);

namespace {

StatusCode nextSection(void* source, int32_t sequence, std::span<const uint8_t>& body) {
    return static_cast<EntryMessages*>(source)->get(sequence, body);
}

// Sequence 0: the number of section messages and of observations.
StatusCode readCount(MsgGetInstance* inst, PackageEntry* entry, EntryMessages& msgs, qmsg::EntryCount& out) {
    std::span<const uint8_t> body;
    if (StatusCode st = msgs.get(0, body)) return st;
    ConvBuffer converted(inst->allocator);
    if (MsgConverter* c = mgConverterOf(entry)) {
        const auto program = qmsg::dataSetCountProgram(entry->version);
        if (StatusCode st = mgConvert(c, program.data(), body, converted)) return st;
        body = converted.data();
    }
    StatusCode st = qmsg::readEntryCount(body, true, entry->version, out);
    msgs.release();
    return st;
}

}  // namespace

StatusCode msggetRetrieveDataSetEntry(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                      const char* name) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    if (archiveLink(entry) || entry->kind != ENTRY_DATASET)
        return msggetRetrieveDataSet(instance, entry, libref8, nameLength, name);
    if (entry->version > qmsg::kDataSetVersionMax) return PUB_E_ENTRY_VERSION;
    if (!libref8) return VX_E_NULL_OBJECT;
    EntryMessages msgs(inst, asQueueEntry(entry), qmsg::kDataSet);
    qmsg::EntryCount count;
    if (StatusCode st = readCount(inst, entry, msgs, count)) return st;
    if (count.observations < 0) return PUB_E_QUEUE_MSG_BAD;
    SectionLoadRequest request{inst->session, inst->allocator, entry,         mgConverterOf(entry), libref8,
                               nameLength,    name,            count.messages, count.observations};
    return mgLoadDataSetSections(request, nextSection, &msgs);
}
