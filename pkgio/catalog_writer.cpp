// Catalog entries: the host's catalog export (XFERLINK) writes 80-byte transport records,
// which the record routine collects into one archive member after the wire type.
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "common/module_globals.h"
#include "pkgio/catalog_image.h"
#include "pkgio/package_format.h"
#include "pkgio/entry_writers.h"

namespace {
// Writes a catalog entry as one archive member: a four-byte wire type, then the 80-byte records of
// the host's export. pkgWriteCatalog opens the member, binds a CatalogExportStream under a fixed
// name and starts the export with pkgCatalogRecordSink as its record routine. The sink looks the
// stream up by that name and gathers records in its buffer, writing it out as it fills.
// pkgWriteCatalog writes what is left after the export and then closes the member.
struct CatalogExportStream {
    ArchiveEngine* engine;
    ArchiveMember* member;
    char* buffer;
    int32_t capacity;
    int32_t cursor;
    StatusCode writeStatus;
    int32_t id;
};
}  // namespace

// The export's record routine; finds its stream through the name bound for this export.
int32_t pkgCatalogRecordSink(int32_t recordFlag, const uint8_t* record) {
    int32_t id = 0;
    void* found = nullptr;
    if (vxNameIdGet(vxTaskSession(vxCurrentTask()), 0, kCatalogStreamName, kCatalogStreamNameLength, &id, &found) != 0 ||
        found == nullptr)
        return 1;
    auto* stream = static_cast<CatalogExportStream*>(found);
    if (recordFlag == 0) return 0;
    // Tested before storing: with 8000 bytes, records 1 to 100 fill the buffer, and record 101
    // (8000 + 80 > 8000) writes them out and is stored at offset 0.
    if (stream->cursor + kCatalogRecordLength > stream->capacity) {
        StatusCode st = stream->engine->writeBytes(stream->member, stream->buffer, stream->cursor);
        if (st != 0) {
            stream->writeStatus = st;
            return 1;
        }
        stream->cursor = 0;
    }
    std::memcpy(stream->buffer + stream->cursor, record, kCatalogRecordLength);
    stream->cursor += kCatalogRecordLength;
    return 0;
}

StatusCode pkgWriteCatalog(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry) {
    ArchiveEngine* engine = ctx.engine;
    const EntryMemberName& m = entry->catalog.member;
    HostModule* module = nullptr;
    ArchiveMember* member = nullptr;
    std::string buffer(kCatalogBufferLength, '\0');
    CatalogExportStream stream{engine, nullptr, buffer.data(), kCatalogBufferLength, 0, 0, 0};
    bool registered = false, bound = false;
    // Every exit below goes through here; the flags and null pointers show which steps were
    // reached. The name goes before the id it is bound to, and both before the stream on this
    // stack frame ends.
    auto cleanup = [&](StatusCode status) {
        HoldGuard hold;
        if (bound) vxNameUnbind(ctx.session, kCatalogStreamName, kCatalogStreamNameLength);
        if (registered) vxHandleUnregister(ctx.session, stream.id);
        if (member) engine->closeMember(member);
        if (module) vxModuleRelease(module, 0);
        return status;
    };

    StatusCode st = vxModuleLoad(&module, "XFERLINK", 0x4000, 1, nullptr, vxCurrentTask());
    void* moduleEntry = nullptr;
    if (st == 0) st = vxModuleEntryGet(module, &moduleEntry);
    if (st != 0) return cleanup(st);
    if (moduleEntry) reinterpret_cast<TransportModuleEntry>(moduleEntry)(1, 2);

    // Bounds the length to the 32 bytes of the name: -1 gives 0, 40 gives 32.
    int32_t nameLength = m.nameLength < 0 ? 0 : (m.nameLength > 32 ? 32 : m.nameLength);
    std::string memberName(m.name, static_cast<size_t>(nameLength));
    pkgLowerCase(memberName);
    memberName.append(".qac");
    PropertyText p;
    p.type(entryKindWord(ENTRY_CATALOG), true);
    p.version(entry->version);
    p.description(entry->description, entry->descriptionLength);
    ArchiveMemberDesc desc{};
    st = pkgAddEntryMember(engine, archive, desc, {memberName.data(), static_cast<size_t>(static_cast<int32_t>(memberName.size()))}, {p.text().data(), static_cast<size_t>(static_cast<int32_t>(p.text().size()))}, entry, &member);
    if (st != 0) return cleanup(st);
    stream.member = member;
    uint8_t wire[4];
    pkgPutBe32(kCatalogWireType, wire);
    st = engine->writeBytes(member, wire, 4);
    if (st != 0) return cleanup(st);

    st = vxHandleRegister(ctx.session, &stream.id, &stream, nullptr);
    if (st != 0) return cleanup(st);
    registered = true;
    // The record routine gets no context pointer, so the stream must be bound before the export
    // starts.
    st = vxNameBindId(ctx.session, 1, kCatalogStreamName, kCatalogStreamNameLength, stream.id);
    if (st != 0) return cleanup(st);
    bound = true;

    TransportExportRequest request{};
    std::memcpy(request.library, m.libref, 8);
    request.nameLength = static_cast<uint16_t>(m.nameLength);
    std::memcpy(request.name, m.name, 32);
    std::memset(request.blanks, ' ', 8);
    request.recordCount = 256;
    request.memberType = kTransportMemberCatalog;
    request.session = ctx.session;
    request.one = 1;
    st = vxTransportExport(&request, &pkgCatalogRecordSink, 96, "    ");
    if (st != 0) return cleanup(PUB_E_CATALOG_TRANSPORT);
    // 250 records leave 50 here, 4000 bytes, after two full writes by the sink; an export without
    // records leaves nothing.
    if (stream.cursor > 0) {
        st = engine->writeBytes(member, stream.buffer, stream.cursor);
        if (st != 0) return cleanup(st);
    }
    // member is cleared first so that cleanup does not close it a second time; the close status
    // becomes the result.
    ArchiveMember* done = member;
    member = nullptr;
    st = engine->closeMember(done);
    return cleanup(st);
}
