// Data sets and catalogs: a data set asked for as CSV goes up as the CSV writer's text; other
// data sets and catalogs as packed transport files (the export's 80-byte records, each
// packed, the whole blank-padded to a multiple of 80). Both outputs are written on the
// publishing thread into the document's body before it is sent.
#include <cstring>
#include <string>
#include "common/csv_writer.h"
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/packed_record.h"
#include "siteput/siteput_internal.h"

namespace {

// exportTransport binds its Capture under this name and captureRecord looks it up again. The
// length travels separately, so it must be changed together with the text.
constexpr char kCaptureName[] = "SHAREPT_PUB_CPO";
constexpr int32_t kCaptureNameLength = 15;
using TransportModuleEntry = StatusCode (*)(int32_t, int32_t);

// One export's packed bytes and the status of the packing step that failed. It lives on
// exportTransport's stack, so its handle and name must be gone before that function returns.
struct Capture {
    std::string bytes;
    StatusCode status = 0;
};

// Hands out a finished text in blocks of at most 49152 bytes. 100000 bytes go as 49152, 49152 and
// 1696, then VX_S_END_OF_DATA; an empty text ends on the first call. The text is held by reference
// and must outlive the body.
class StringBody : public SiteUploadBody {
public:
    explicit StringBody(const std::string& text) : text_(text) {}
    StatusCode next(std::string& block) override {
        if (at_ >= text_.size()) return VX_S_END_OF_DATA;
        size_t n = std::min<size_t>(text_.size() - at_, 49152);
        block.assign(text_, at_, n);
        at_ += n;
        return 0;
    }

private:
    const std::string& text_;
    size_t at_ = 0;
};

// The export's record routine: finds the capture through the name bound for this export.
int32_t captureRecord(int32_t flag, const uint8_t* record) {
    int32_t id = 0;
    void* found = nullptr;
    // The routine has no context parameter, so the capture is reached through the current task's
    // session. Without it there is nowhere to put the record, and 1 is returned.
    if (vxNameIdGet(vxTaskSession(vxCurrentTask()), 0, kCaptureName, kCaptureNameLength, &id, &found) != 0 || !found)
        return 1;
    auto* c = static_cast<Capture*>(found);
    // After a packing failure, later calls add nothing, so the bytes stay as they were and the
    // failure status is kept.
    if (c->status) return 1;
    if (flag == 0) return 0;
    const uint8_t* cursor = record;
    int32_t remaining = kPackedRecordSize;
    uint8_t packed[kPackedRecordMax];
    // One 80-byte record may take several packed pieces. The loop relies on pubPackRecord to lower
    // remaining; a call that yields no bytes is recorded as a failure instead of being tried
    // again.
    while (remaining > 0) {
        int32_t position = 0;
        pubPackRecord(&cursor, packed, &remaining, &position);
        if (position == 0) {
            c->status = PUB_E_TRANSPORT_OUTPUT;
            return 1;
        }
        c->bytes.append(reinterpret_cast<char*>(packed), static_cast<size_t>(position));
    }
    return 0;
}

// Runs the export with captureRecord as its sink. Each set-up step runs only if those before it
// succeeded, and the flags remember what must be undone. The output string is assigned only on
// success.
StatusCode exportTransport(SiteItemContext& ctx, const EntryMemberName& m, bool catalog, std::string* out) {
    HostSession* session = ctx.session;
    HostModule* module = nullptr;
    StatusCode st = vxModuleLoad(&module, "XFERLINK", 0x4000, 1, nullptr, vxCurrentTask());
    void* entry = nullptr;
    if (st == 0) st = vxModuleEntryGet(module, &entry);
    if (st == 0 && entry) reinterpret_cast<TransportModuleEntry>(entry)(1, 2);
    Capture capture;
    int32_t id = 0;
    bool registered = false, bound = false;
    if (st == 0) st = vxHandleRegister(session, &id, &capture, nullptr);
    registered = st == 0;
    if (st == 0) st = vxNameBindId(session, 1, kCaptureName, kCaptureNameLength, id);
    bound = st == 0;
    if (st == 0) {
        TransportExportRequest request{};
        std::memcpy(request.library, m.libref, 8);
        request.nameLength = static_cast<uint16_t>(m.nameLength);
        std::memcpy(request.name, m.name, 32);
        std::memset(request.blanks, ' ', 8);
        request.recordCount = catalog ? 0x00000100 : 0x03000200;
        request.memberType = catalog ? 2 : 3;
        request.session = session;
        request.one = catalog ? 1 : 0;
        // A failed export that left no status of its own says why, and counts as the
        // transport output failing; nothing is uploaded.
        StatusCode ex = vxTransportExport(&request, &captureRecord, catalog ? 96 : 0, "    ");
        if (ex && !capture.status) {
            vxStatusIssue(0, ex);
            capture.status = PUB_E_TRANSPORT_OUTPUT;
        }
        st = capture.status;
    }
    // Runs after failures too. The name goes before the handle it refers to, and the earlier hold
    // value is restored last.
    int32_t previous = vxHoldSet(1);
    if (bound) vxNameUnbind(session, kCaptureName, kCaptureNameLength);
    if (registered) vxHandleUnregister(session, id);
    if (module) vxModuleRelease(module, 0);
    vxHoldSet(previous);
    if (st) return st;
    // Packed pieces vary in length, so the total can end anywhere: 250 bytes leave a rest of 10
    // and gain 70 blanks, making 320. An exact multiple, or no bytes at all, gains none.
    size_t rest = capture.bytes.size() % kPackedRecordSize;
    if (rest) capture.bytes.append(kPackedRecordSize - rest, ' ');
    *out = std::move(capture.bytes);
    return 0;
}

// Receives publishCsv's string as its context; a zero or negative length adds nothing and still
// succeeds.
StatusCode appendRow(const char* text, int32_t length, void* context) {
    if (length > 0) static_cast<std::string*>(context)->append(text, static_cast<size_t>(length));
    return 0;
}
StatusCode noop(void*) { return 0; }

// The length is clamped to the 32-character name field, so a negative one gives an empty name and
// 40 gives 32 characters.
std::string memberName(const EntryMemberName& m) {
    int32_t n = m.nameLength < 0 ? 0 : (m.nameLength > 32 ? 32 : m.nameLength);
    return std::string(m.name, static_cast<size_t>(n));
}

// Builds the whole CSV in memory first, so a failed write uploads nothing and the size is known
// before sending.
StatusCode publishCsv(SiteItemContext& ctx, const PublishEntry* entry) {
    const EntryDataSetFields& d = entry->dataset;
    uint8_t separator = d.csvSeparator ? d.csvSeparator : ',';
    std::string text;
    DataSetMemberName name{};
    name.length = static_cast<uint16_t>(d.member.nameLength);
    std::memcpy(name.name, d.member.name, 32);
    HostControlBlock* control = qelControl();
    StatusCode st = pubWriteDataSetCsv(ctx.session, d.member.libref, &name, d.options, separator,
                                       static_cast<uint32_t>(d.csvFlags), &text, &noop, &appendRow, &noop,
                                       control->requestAllocator);
    // The writer's own status is issued here, because the caller gets only PUB_E_BODY_READ.
    if (st) {
        vxStatusIssue(0, st);
        return PUB_E_BODY_READ;
    }
    // A semicolon is recorded as csvSeparator=";". When the separator is itself a double quote,
    // backslashes enclose it instead.
    char quote = separator == '"' ? '\\' : '"';
    ctx.itemType = entryKindWord(ENTRY_BINARY_FILE);
    ctx.itemSubtype = std::string("dataType=csv csvSeparator=") + quote + static_cast<char>(separator) + quote;
    if (d.csvFlags & 0x2) ctx.itemSubtype += " csvNoLabels";
    if (d.csvFlags & 0x1) ctx.itemSubtype += " csvNoVariableNames";
    if (pubCsvWritesUtf8(static_cast<uint32_t>(d.csvFlags))) ctx.itemSubtype += " csvUTF8";
    PublishEntry head;
    std::memset(&head, 0, sizeof head);
    // Copies only the part before the kind-specific fields; those stay zero, so the data set's
    // fields do not travel with the document. The caller's entry keeps its own MIME type.
    std::memcpy(&head, entry, kEntryKindFieldsOffset);
    static char kCsvMime[] = "application/x-comma-separated-values";
    head.mimeType = kCsvMime;
    head.mimeTypeLength = 36;
    StringBody body(text);
    st = siteputCopyDocument(ctx, &head, memberName(d.member) + ".csv", body, entry->version, 0,
                             static_cast<int64_t>(text.size()));
    // Cleared whether or not the upload worked, so the CSV description does not carry over to the
    // next item using this context.
    ctx.itemSubtype.clear();
    return st;
}

}  // namespace

// The transport export request carries no data set options, so a data set not going as CSV is
// refused if it has some. Options made up only of blanks count as none.
StatusCode siteputCheckDataSetOptions(const PublishEntry* dataSet) {
    const EntryDataSetFields& d = dataSet->dataset;
    if (d.asCsv == 1 || !d.options || d.optionsLength <= 0) return 0;
    const std::string_view options(d.options, static_cast<size_t>(d.optionsLength));
    if (options.find_first_not_of(' ') == std::string_view::npos) return 0;
    const std::string name = memberName(d.member);
    Insertion ins[2] = {insText(name.data(), static_cast<int64_t>(name.size())),
                        insText(options.data(), static_cast<int64_t>(options.size()))};
    if (StatusCode st = vxMsgArgsSet(ins, 2)) return st;
    return PUB_E_SITE_DATASET_OPTIONS;
}

// With no dataSet, catalog is read unchecked, so one of the two must be given. Only asCsv equal to
// 1 selects CSV; other values take the transport route.
StatusCode siteputPublishDataSet(SiteItemContext& ctx, const PublishEntry* dataSet, const PublishEntry* catalog) {
    if (dataSet && dataSet->dataset.asCsv == 1) return publishCsv(ctx, dataSet);
    const PublishEntry* entry = dataSet ? dataSet : catalog;
    const EntryMemberName& m = dataSet ? dataSet->dataset.member : catalog->catalog.member;
    std::string packed;
    if (StatusCode st = exportTransport(ctx, m, catalog != nullptr, &packed)) return st;
    StringBody body(packed);
    return siteputCopyDocument(ctx, entry, memberName(m) + ".qtc", body, entry->version, 0,
                               static_cast<int64_t>(packed.size()));
}
