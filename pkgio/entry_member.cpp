// Adding the archive member of one entry.
#include "pkgio/entry_writers.h"

// Fills a by-value copy of the caller's descriptor with the entry's texts, then has the engine
// prepare the member and add it to the archive.
StatusCode pkgAddEntryMember(ArchiveEngine* engine, ArchiveHandle* archive, ArchiveMemberDesc desc,
                                std::string_view name, std::string_view property, const PublishEntry* entry,
                                ArchiveMember** member) {
    desc.compression = -1;
    // Views need not end in a null, so each pointer travels with its length.
    desc.name = name.data();
    desc.nameLength = static_cast<int32_t>(name.size());
    desc.comment = property.data();
    desc.commentLength = static_cast<int32_t>(property.size());
    // With length zero, the extra fields keep whatever the caller set.
    if (entry->nameValueLength != 0) {
        desc.extra = entry->nameValue;
        desc.extraLength = entry->nameValueLength;
    }
    StatusCode st = engine->prepareMember(engine, &desc, member);
    if (st == 0) st = engine->addMember(archive, member);
    // Two entries stored under one name: the message names it.
    if (statusMasked(st) == statusMasked(ARC_E_DUPLICATE))
        vxMsgArgsSet({insText(name.data(), static_cast<int64_t>(name.size()))});
    // A duplicate is still returned as a failure; only the message arguments were added.
    return st;
}
