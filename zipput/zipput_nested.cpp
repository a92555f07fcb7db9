// Nested packages: the inner package written as a package archive of its own into a temporary
// file, then copied into the outer archive as one member "NAME.qpk".
#include <cstring>
#include <string>
#include "common/generated_names.h"
#include "common/fileref_name.h"
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "pkgio/host_file_calls.h"
#include "pkgio/package_format.h"
#include "zipput/zipput_internal.h"

namespace {
constexpr int32_t kBlock = 8092;
constexpr int32_t kMaxNameLength = 65531;   // with ".qpk" it still fits a 16-bit name length
}

StatusCode zipputWriteNestedPackage(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry) {
    ArchiveEngine* engine = ctx.engine;
    EntryNestedFields& nested = entry->nested;
    char* generated = nullptr;
    int32_t generatedLength = 0;
    char fileref[8];
    std::memset(fileref, ' ', 8);
    bool filerefFilled = false;
    ArchiveHandle* inner = nullptr;
    ZipputSourceFile file;
    ArchiveMember* member = nullptr;
    HostAllocator* buffers = pkgBufferAllocator(ctx.request->allocator);

    auto cleanup = [&](StatusCode status) {
        HoldGuard hold;
        if (member) engine->closeMember(member);
        file.close();
        if (inner) engine->discardArchive(inner);
        if (filerefFilled) pkgFilerefClear(fileref, ctx.session);
        if (generated) {
            pubFree(buffers, generated, generatedLength + 1, 0);
            nested.name = nullptr;
            nested.nameLength = 0;
        }
        return status;
    };

    if (nested.name == nullptr || nested.nameLength == 0) {
        StatusCode st = pubGenerateName(buffers, &generated, &generatedLength);
        if (st != 0) return st;
        nested.name = generated;
        nested.nameLength = generatedLength;
    }
    if (nested.nameLength > kMaxNameLength) return cleanup(PUB_E_NESTED_NAME_LENGTH);

    ArchiveOpenOptions open{};
    open.mode = kArchiveOpenCreate;
    open.nested = 1;
    StatusCode st = engine->openArchive(engine, nullptr, 0, fileref, ctx.session, &open, &inner);
    if (st != 0) return cleanup(st);
    filerefFilled = filerefSet(fileref);
    st = engine->setTextEncoding(inner, kEncodingUtf8);
    PublishPackage* package = nested.package;
    for (PublishEntry* e = package ? package->firstEntry : nullptr; e != nullptr && st == 0; e = e->next)
        st = zipputWriteEntry(ctx, inner, e);
    if (st == 0) st = zipputWriteMetaData(engine, inner, false, ctx.state, ctx.request, package);
    if (st != 0) return cleanup(st);
    ArchiveHandle* done = inner;
    inner = nullptr;
    st = engine->closeArchive(done);
    if (st != 0) return cleanup(st);

    st = file.open(fileref, ctx.session, kBlock);
    if (st != 0) return cleanup(st);

    std::string name(nested.name, static_cast<size_t>(nested.nameLength));
    name.append(kPackageExtension);
    PropertyText p;
    p.type(entryKindWord(ENTRY_PACKAGE), false);
    p.description(entry->description, entry->descriptionLength);
    ArchiveMemberDesc desc{};
    desc.kind = 1;
    st = pkgAddEntryMember(engine, archive, desc, {name.data(), static_cast<size_t>(static_cast<int32_t>(name.size()))}, {p.text().data(), static_cast<size_t>(static_cast<int32_t>(p.text().size()))}, entry, &member);
    if (st != 0) return cleanup(st);

    std::string block;
    for (;;) {
        st = file.readBlock(block);
        if (st == VX_S_END_OF_DATA) break;
        if (st != 0) return cleanup(st);
        st = engine->writeBytes(member, block.data(), static_cast<int64_t>(block.size()));
        if (st != 0) return cleanup(st);
    }
    file.close();
    ArchiveMember* m = member;
    member = nullptr;
    st = engine->closeMember(m);
    return cleanup(st);
}
