// Catalog entries fed to the host's transport import record by record.
#include <cstring>
#include "common/module_globals.h"
#include "pkgio/reader_host_calls.h"
#include "zipget/zipget_records.h"
#include "common/status.h"
#include "pkgio/entry_versions.h"

namespace {

// Imports a catalog entry by letting the host's transport import pull 80-byte records out of an
// archive member. zipgetRetrieveCatalog opens the member, checks its first word, loads the import
// module and binds a CatalogImportStream under the stream name; the import then calls
// readCatalogTransport, which finds the stream through the session and refills its buffer from the
// engine. The callback reports end of data and read failures alike as no record, and leaves the
// reason in readStatus for the caller to check after the import.
constexpr char kStreamName[] = "ARCHIVE_RET_CAT";
// Must stay the length of kStreamName without its closing null.
constexpr int32_t kStreamNameLength = 15;
// A multiple of kRecord, so a full buffer holds exactly 100 records.
constexpr int32_t kCapacity = 8000;
constexpr int32_t kRecord = 80;

struct CatalogImportStream {
    ArchiveEngine* engine;
    ArchiveMember* member;
    uint8_t* buffer;
    int32_t capacity;
    int32_t position;      // next unread byte
    int32_t end;           // bytes held
    StatusCode readStatus;
    HostModule* module;
    int32_t id;
};

int32_t readCatalogTransport(int32_t* delivered, uint8_t* record) {
    *delivered = 0;
    int32_t id = 0;
    void* found = nullptr;
    HostControlBlock* control = qelControl();
    HostTask* task = control->currentTaskSlot && *control->currentTaskSlot ? *control->currentTaskSlot
                                                                            : control->rootTask;
    if (vxNameIdGet(vxTaskSession(task), kNameScopeSession, kStreamName, kStreamNameLength, &id, &found) != VX_OK ||
        !found)
        return 1;
    auto* s = static_cast<CatalogImportStream*>(found);
    // The status stays once set: a call after the end or a failure delivers nothing and does not
    // go back to the engine.
    if (s->readStatus != VX_OK) return 0;
    if (s->end - s->position < kRecord) {
        // A record cut by the block boundary is carried over to the next block.
        int32_t left = s->end - s->position;
        // If a read gave 200 bytes, two records go out and 40 bytes are left; they move to the
        // front and the next read asks for 7960.
        std::memmove(s->buffer, s->buffer + s->position, static_cast<size_t>(left));
        s->position = 0;
        s->end = left;
        while (s->end < kRecord) {
            int64_t got = s->capacity - s->end;
            StatusCode st = s->engine->readBytes(s->member, s->buffer + s->end, &got);
            if (st == VX_OK && got > 0) {
                s->end += static_cast<int32_t>(got);
                continue;
            }
            // Fewer than 80 bytes are held here. Any at all mean the last record was cut short;
            // none mean the data ended on a record boundary.
            if (st == VX_OK || statusIs(st, VX_S_END_OF_DATA))
                s->readStatus = s->end > 0 ? PUB_E_CATALOG_PARTIAL : VX_S_END_OF_DATA;
            else
                s->readStatus = st;
            return 0;
        }
    }
    std::memcpy(record, s->buffer + s->position, kRecord);
    s->position += kRecord;
    *delivered = 1;
    return 0;
}

}  // namespace

StatusCode zipgetRetrieveCatalog(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    ArchivePackage* pkg = packageOf(entry);
    if (!inst || !pkg || !libref8) return VX_E_NULL_OBJECT;
    if (!entryVersionRead(EntryForm::Catalog, entry->version)) return PUB_E_ENTRY_VERSION;
    const char* n = nullptr;
    int32_t nl = 0;
    if (StatusCode st = zipgetTargetName(entry, name, nameLength, &n, &nl)) return st;

    // The stream lives on this stack while the session holds a handle to it, so each path after
    // the registration has to reach the clean-up below.
    CatalogImportStream s{};
    s.engine = inst->engine;
    s.capacity = kCapacity;
    StatusCode st = inst->engine->openMember(pkg->archive, entry->name, entry->nameLength, &s.member);
    if (st != VX_OK) return st;
    HostAllocator* ba = qelControl()->bufferAllocator;
    s.buffer = static_cast<uint8_t*>(pkgAlloc(ba, kCapacity, kZgTextFlags));
    if (!s.buffer) st = VX_E_NOMEM;
    uint8_t word[4];
    if (st == VX_OK) st = zipgetReadExact(inst->engine, s.member, word, 4);
    // The word is taken off the member before the stream starts, so the import never sees it. A
    // damaged status from that read is answered like a wrong word.
    if (st == VX_OK && pkgBe32(word) != 12) st = PUB_E_NOT_CATALOG_ENTRY;
    else if (statusIs(st, PUB_E_IMAGE_DAMAGED)) st = PUB_E_NOT_CATALOG_ENTRY;
    bool bound = false;
    if (st == VX_OK) {
        HostTask* owner = qelControl()->currentTaskSlot && *qelControl()->currentTaskSlot
                              ? *qelControl()->currentTaskSlot
                              : qelControl()->rootTask;
        st = vxModuleLoad(&s.module, "CATLOADR", 0x4000, 1, nullptr, owner);
        void* moduleEntry = nullptr;
        if (st == VX_OK) st = vxModuleEntryGet(s.module, &moduleEntry);
        if (st == VX_OK) reinterpret_cast<TransportModuleEntry>(moduleEntry)(1, 2);
    }
    if (st == VX_OK) st = vxHandleRegister(inst->session, &s.id, &s, nullptr);
    if (st == VX_OK) {
        st = vxNameBindId(inst->session, kNameScopeSession, kStreamName, kStreamNameLength, s.id);
        bound = st == VX_OK;
    }
    if (st == VX_OK) {
        TransportImportRequest req{};
        std::memcpy(req.library, libref8, 8);
        req.nameLength = static_cast<uint16_t>(nl);
        // The name is padded with blanks, SALES going in as 5 letters and 27 blanks; nl must not
        // exceed 32.
        std::memset(req.name, ' ', 32);
        std::memcpy(req.name, n, static_cast<size_t>(nl));
        std::memset(req.blanks, ' ', 8);
        req.memberType = kTransportMemberCatalog;
        st = vxTransportImport(&req, readCatalogTransport) != VX_OK ? PUB_E_CATALOG_TRANSPORT : VX_OK;
        // A damaged image must not pass for a complete catalog.
        if (st == VX_OK && s.readStatus != VX_OK && !statusIs(s.readStatus, VX_S_END_OF_DATA)) st = s.readStatus;
    }
    // The name and the handle go before the buffer they lead to. A zero id or a null pointer in s
    // marks a step that was not reached.
    HoldGuard hold;
    if (bound) vxNameUnbind(inst->session, kStreamName, kStreamNameLength);
    if (s.id) vxHandleUnregister(inst->session, s.id);
    if (s.buffer) pkgFree(ba, s.buffer, kCapacity);
    inst->engine->closeMember(s.member);
    if (s.module) vxModuleRelease(s.module, 0);
    return st;
}
