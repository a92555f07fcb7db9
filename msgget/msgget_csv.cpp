// Data sets sent as CSV text (a binary file entry of the CSV type): the text of the entry's
// messages fed to the CSV loader that every retrieval transport shares.
#include <algorithm>
#include <cstring>
#include "common/host_services.h"
#include "common/text_helpers.h"
#include "msgformat/entry_bodies.h"
#include "msgget/msgget_records.h"
#include "common/status.h"
#include "pkgio/csv_loader.h"
#include "pkgio/entry_versions.h"

namespace {


// Without a caller's name the stored one names the data set: it must be a member name, and it is
// kept with the entry for a caller that names its output after it.
StatusCode takeStoredName(MsgGetInstance* inst, PackageEntry* entry, std::string_view stored) {
    const StatusCode check = vxMemberNameCheck(0, stored.data(), static_cast<int32_t>(stored.size()));
    if (check != 0 && check != 1) {
        vxMessageIssue(PUB_N_STORED_NAME_BAD, {insText(stored.data(), static_cast<int64_t>(stored.size()))});
        return PUB_E_DS_OPTIONS;
    }
    vxMessageIssue(PUB_N_DATASET_STORED_NAME, {insText(stored.data(), static_cast<int64_t>(stored.size()))});
    if (!entry->name) mgCopyText(inst->allocator, stored, &entry->name, &entry->nameLength);
    return 0;
}

struct CsvMessages {
    MsgGetInstance* inst = nullptr;
    PackageEntry* entry = nullptr;
    EntryMessages* msgs = nullptr;
    int32_t total = 0;       // N, the data messages
    int32_t next = 2;        // next sequence to read
    std::string_view first;  // the CSV text of sequence 1 not yet handed out
    bool firstPending = true;
    std::string name;        // the stored data set name (without ".csv")
    std::string converted;   // sequence 1 in the session's form, when its sender wrote another
    uint8_t separator = 0;
    int32_t flags = 0;
    EvenMessages even;
};

// Sequence 0 and 1: N, the stored name, separator and flags, and where the text starts.
StatusCode readFirst(CsvMessages& c) {
    qmsg::EntryCount n;
    if (StatusCode st = c.msgs->count(n)) return st;
    if (n.messages < 1) return PUB_E_QUEUE_MSG_BAD;
    std::span<const uint8_t> body;
    if (StatusCode st = c.msgs->get(1, body)) return st;
    if (MsgConverter* conv = c.msgs->converter()) {
        // The head is converted; the CSV text after it is UTF-8 as the writer made it.
        ConvBuffer buf(c.inst->allocator);
        if (StatusCode st = mgConvert(conv, mgconv::kBinaryFirst, body, buf)) return st;
        c.converted.assign(reinterpret_cast<const char*>(buf.data().data()), buf.data().size());
        body = {reinterpret_cast<const uint8_t*>(c.converted.data()), c.converted.size()};
    }
    qmsg::BodyReader r(body);
    qmsg::FileHead head;
    std::string_view rest;
    if (!(qmsg::readFileHead(r, false, head) && r.view(r.remaining(), rest))) return PUB_E_QUEUE_MSG_BAD;
    const std::string_view stored = head.name;
    c.separator = head.separator;
    c.flags = head.flags;
    if (stored.size() < 5) return PUB_E_QUEUE_MSG_BAD;   // the name and ".csv"
    c.name.assign(stored.substr(0, stored.size() - 4));
    c.total = n.messages;
    c.next = 2;
    c.even = {};
    c.first = rest;
    c.firstPending = true;
    return 0;
}

StatusCode csvOpen(void* context) {
    auto* c = static_cast<CsvMessages*>(context);
    return readFirst(*c);
}

StatusCode csvRead(const void** data, int32_t* length, void* context) {
    auto* c = static_cast<CsvMessages*>(context);
    if (c->firstPending) {
        c->firstPending = false;
        if (!c->first.empty()) {
            *data = c->first.data();
            *length = static_cast<int32_t>(c->first.size());
            return 0;
        }
    }
    if (c->next > c->total) return VX_S_END_OF_DATA;
    std::span<const uint8_t> body;
    const int32_t seq = c->next++;
    if (StatusCode st = c->msgs->get(seq, body)) return st;
    if (StatusCode st = c->even.check(seq, c->total, body.size())) return st;
    *data = body.data();
    *length = static_cast<int32_t>(body.size());
    return 0;
}

StatusCode csvClose(void* context) {
    static_cast<CsvMessages*>(context)->msgs->release();
    return 0;
}

}  // namespace

StatusCode msggetRetrieveDataSet(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    if (QueuePackage* link = archiveLink(entry))
        return link->zipOps.retrieveDataSet(link->zipOps.instance, entry, libref8, nameLength, name);
    // Data sets in binary sections are not read yet; CSV ones come as binary file entries.
    if (entry->kind != ENTRY_BINARY_FILE) return VX_E_NOT_SUPPORTED;
    if (!entryVersionRead(EntryForm::DataSetCsv, entry->version)) return PUB_E_ENTRY_VERSION;
    EntryMessages msgs(inst, asQueueEntry(entry), qmsg::kBinaryFile);
    CsvMessages c;
    c.inst = inst;
    c.entry = entry;
    c.msgs = &msgs;
    if (StatusCode st = readFirst(c)) return st;
    msgs.release();

    const FileArea& f = entry->area.file;
    uint8_t separator = c.separator;
    uint32_t flags;
    if (separator == 0) {
        separator = f.csvSeparator;
        flags = static_cast<uint32_t>(f.csvFlags);
    } else {
        if (f.csvSeparator) vxMessageIssue(PUB_N_CSV_SEPARATOR, {});
        flags = static_cast<uint32_t>(c.flags) | (static_cast<uint32_t>(f.csvFlags) & kCsvLoadNoTruncation);
        if (f.csvFlags & (kCsvLoadNoNames | kCsvLoadNoLabels)) vxMessageIssue(PUB_N_CSV_FLAGS, {});
    }
    DataSetMemberName member{};
    std::string_view target = nameLength > 0 && name ? std::string_view(name, static_cast<size_t>(nameLength))
                                                     : std::string_view(c.name);
    if (target.empty() || target.size() > 32) return PUB_E_QUEUE_MSG_BAD;
    if (!(nameLength > 0 && name))
        if (StatusCode st = takeStoredName(inst, entry, target)) return st;
    member.length = static_cast<uint16_t>(target.size());
    std::memset(member.name, ' ', sizeof member.name);
    std::memcpy(member.name, target.data(), target.size());
    return pkgLoadCsvDataSet(inst->session, libref8, &member, f.options, separator, flags, &c, csvOpen, csvRead,
                                csvClose, inst->allocator);
}
