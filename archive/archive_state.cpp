// Freeing an archive state with everything it owns.
#include "common/text_helpers.h"
#include "archive/arc_internal.h"
#include "archive/archive_remote.h"

using namespace arcimpl;

namespace {

// Releases what an archive state owns, and then the state record itself if arcFreeState is the
// entry. Objects go first, then texts and logins, and the fileref last; the allocator and session
// pointers are left in place because the later steps still use them.
void freeLogins(ArchiveState* s) {
    HostAllocator* a = s->allocator;
    for (int32_t i = 0; i < s->loginCount; ++i) {
        if (s->loginUsers && s->loginUsers[i]) {
            a->free(a, s->loginUsers[i], static_cast<int64_t>(std::strlen(s->loginUsers[i])) + 1, 0);
        }
        if (s->loginPasswords && s->loginPasswords[i]) {
            // Decoding may have shortened the password in place, so its length no longer tells the
            // allocated size and none is passed to free.
            char* p = s->loginPasswords[i];
            pubWipe(p, std::strlen(p));
            a->free(a, p, 0, kAllocSizeless);
        }
    }
    int64_t arrayBytes = int64_t{s->loginCount} * static_cast<int64_t>(sizeof(char*));
    if (s->loginUsers) a->free(a, s->loginUsers, arrayBytes, 0);
    if (s->loginPasswords) a->free(a, s->loginPasswords, arrayBytes, 0);
    s->loginUsers = s->loginPasswords = nullptr;
    s->loginCount = 0;
}

}  // namespace

void arcFreeStateContents(ArchiveState* s) {
    if (!s) return;
    HoldGuard hold;
    HostAllocator* a = s->allocator;
    if (s->archive && s->engine) s->engine->discardArchive(s->archive);
    s->archive = nullptr;
    for (Uri** uri : {&s->locationUri, &s->metadataUri, &s->targetUri, &s->registeredUri}) {
        arcUriRelease(*uri);
        *uri = nullptr;
    }
    // This must precede the freeing of metaUser and metaPass: the connection record points at
    // those texts without copying them, and the connection is closed here.
    arcReleaseMetadataLocation(s);
    for (ArcText* t : {&s->location, &s->name, &s->httpUser, &s->httpProxyUrl, &s->ftpUser, &s->workPath,
                       &s->fileName, &s->physicalPath, &s->locationUrl, &s->registeredUrl, &s->metaUser})
        arcFreeText(a, t);
    for (ArcText* t : {&s->httpPassword, &s->ftpPassword, &s->metaPass}) arcFreeText(a, t, true);
    freeLogins(s);
    // A fileref the caller named stays assigned; one this library assigned goes.
    if (s->filerefAssigned && filerefSet(s->fileref)) vxFilerefClear(s->fileref, s->session);
    std::memset(s->fileref, 0, sizeof s->fileref);
    s->filerefAssigned = 0;
}

// The contents go first, since freeing them needs the allocator and the pointers held in the
// record.
void arcFreeState(ArchiveState* s) {
    if (!s) return;
    arcFreeStateContents(s);
    s->allocator->free(s->allocator, s, sizeof(ArchiveState), 0);
}
