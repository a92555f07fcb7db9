// Finishing an archive operation: completing a remote location, deleting in delete mode, and
// the clean-up of a failed publish, which removes only what that publish created.
#include "archive/arc_internal.h"
#include "archive/archive_remote.h"

using namespace arcimpl;

namespace {

// Closes an archive the state still holds. One still being written is abandoned, so the file
// at its path stays as it was before.
void dropArchive(ArchiveState* s) {
    if (s->archive && s->engine) s->engine->discardArchive(s->archive);
    s->archive = nullptr;
}

StatusCode localDelete(ArchiveState* s, const char* path, int32_t length) {
    if (s->modeBeforeCleanup == kArcModeWrite && !s->wroteLocal) {
        // A failed publish that never completed its archive: whatever is at the path was there
        // before and is left alone.
        if (s->filerefAssigned && filerefSet(s->fileref)) vxFilerefClear(s->fileref, s->session);
        std::memset(s->fileref, 0, sizeof s->fileref);
        s->filerefAssigned = 0;
        return 0;
    }
    if (filerefSet(s->fileref)) {
        StatusCode st = vxFilerefDelete(s->fileref, s->session);
        if (st == 0 || s->filerefAssigned) vxFilerefClear(s->fileref, s->session);
        std::memset(s->fileref, 0, sizeof s->fileref);
        s->filerefAssigned = 0;
        if (st == 0) return 0;
    }
    if (path && length > 0) return vxFileDeleteByPath(path, length, s->session);
    return 0;
}

}  // namespace

StatusCode arcFinish(ArchiveState* s, void* publishRequest) {
    if (!s) return VX_E_BAD_ARGUMENT;
    if (s->metadata) return arcFinishMetadata(s, publishRequest);
    if (s->locationKind == kArcLocationFtp) return arcFinishFtp(s);
    if (s->locationKind == kArcLocationHttp || s->locationKind == kArcLocationHttps) return arcFinishHttp(s);
    if (s->locationKind == kArcLocationOther) return VX_E_NOT_SUPPORTED;
    if (s->mode != kArcModeDelete) {
        // The written archive sits at its place: the publisher closed it before finishing.
        if (s->mode == kArcModeWrite && !s->archive) s->wroteLocal = 1;
        return 0;
    }
    HoldGuard hold;
    dropArchive(s);
    return localDelete(s, s->physicalPath.data, s->physicalPath.length);
}

StatusCode arcDiscardLocal(ArchiveState* s, const char* path, int32_t length) {
    if (!s) return VX_E_BAD_ARGUMENT;
    if (s->mode != kArcModeDelete) return 0;
    HoldGuard hold;
    dropArchive(s);
    return localDelete(s, path, length);
}

StatusCode arcDiscard(ArchiveState* s, void* publishRequest) {
    if (!s) return VX_E_BAD_ARGUMENT;
    HoldGuard hold;
    if (s->mode != kArcModeDelete) {
        s->modeBeforeCleanup = s->mode;
        s->mode = kArcModeDelete;
    }
    StatusCode st = arcFinish(s, publishRequest);
    dropArchive(s);
    return st;
}
