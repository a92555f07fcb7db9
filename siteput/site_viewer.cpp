// The viewer a destination names: rendered once per publish into a file of the host, cut
// into records that fit the file, and uploaded into the package folder at position -1.
#include <cstring>
#include "common/host_services.h"
#include "common/fileref_name.h"
#include "common/mime_types.h"
#include "common/text_helpers.h"
#include "viewer/viewer_engine.h"
#include "siteput/siteput_internal.h"
#include "pkgio/host_file_calls.h"
#include "pkgio/property_keys.h"

// Writes the rendered text as records of the file's record length; a text viewer's records
// end after a blank where one can be found.
StatusCode siteputViewerOutputWrite(const char* text, int32_t length, void* output) {
    auto* out = static_cast<ViewerOutput*>(output);
    // A record length of zero or less means the file gave none: 256 is then used for HTML and 80
    // for text. The limit is thus at least 1 and the loop always moves forward.
    int32_t limit = out->recordLength > 0 ? out->recordLength : (out->kind == VIEWER_HTML ? 256 : 80);
    while (length > 0) {
        int32_t piece = length;
        if (length > limit) {
            piece = limit;
            // The blank stays at the end of its record. With a limit of 10, "a quick brown" has
            // 'r' in the tenth place, so the search goes back to the blank in the eighth and
            // writes "a quick " first. Without a blank the cut falls at the limit.
            if (out->kind != VIEWER_HTML && text[limit - 1] != ' ') {
                for (int32_t p = limit - 1; p >= 1; --p) {
                    if (text[p - 1] == ' ') {
                        piece = p;
                        break;
                    }
                }
            }
        }
        if (StatusCode st = out->file->write(out->file, text, piece)) return st;
        text += piece;
        length -= piece;
    }
    return 0;
}

// Gets a fileref for the template, then lets pubRenderViewer open, write and close the output
// through the three callbacks. What was acquired is noted in r, so siteputReleaseViewer can undo
// it after a failure too.
StatusCode siteputRenderViewer(SiteInstance* si, PublishRequest* request, SiteDestination* d, RenderedViewer* r) {
    r->output = ViewerOutput{};
    // Set before anything can fail, because siteputReleaseViewer takes an empty session to mean
    // there is nothing to release.
    r->output.session = siteputSession();
    std::memset(r->output.fileref, ' ', 8);
    r->output.kind = d->viewerKind;
    if (d->appliedViewer.given()) {
        r->output.target = d->appliedViewer.text;
        r->output.targetLength = d->appliedViewer.length;
        r->output.targetForm = d->appliedViewerKind;
    }
    std::string_view viewer = d->viewer.view();
    // Kind 1 is a path, which needs a fileref assigned to it. Otherwise the text is itself a
    // fileref and is padded to 8 characters. templateAssigned marks the first case, so a fileref
    // the user owns is not cleared later.
    if (d->viewerSourceKind == 1) {
        if (StatusCode st = pkgAssignPath(r->templateFileref, r->output.session, viewer.data(),
                                             static_cast<int32_t>(viewer.size())))
            return st;
        r->templateAssigned = true;
    } else {
        pubCopyPadded(viewer.data(), static_cast<int32_t>(viewer.size()), r->templateFileref, 8);
    }
    StatusCode st = pubRenderViewer(r->output.session, r->templateFileref, request->package, &r->output,
                                    &pubViewerOutputOpen, &siteputViewerOutputWrite, &pubViewerOutputClose, nullptr,
                                    nullptr, si->allocator, d->viewerKind);
    if (st == 0) r->rendered = true;
    return st;
}

// Closes a file still open before its fileref is cleared. The output's fileref is cleared only
// when no target was given. The hold is set for the whole cleanup and then put back to its former
// value.
void siteputReleaseViewer(RenderedViewer* r) {
    if (!r->output.session) return;   // nothing was rendered for this publish
    int32_t previous = vxHoldSet(1);
    if (r->output.file) pubViewerOutputClose(&r->output);
    if (r->templateAssigned) pkgExtFilerefClear(r->templateFileref, r->output.session);
    if (filerefSet(r->output.fileref) && !r->output.target)
        vxExtFilerefClear(r->output.fileref, r->output.session);
    r->templateAssigned = false;
    r->rendered = false;
    vxHoldSet(previous);
}

// The rendered viewer as the folder's first document, outside the numbering (position -1).
StatusCode siteputUploadRenderedViewer(SiteItemContext& ctx, const RenderedViewer& r) {
    SiteDestination* d = ctx.destination;
    PublishEntry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.version = kHighestEntryVersion;
    entry.file.sourceKind = 0;   // the fileref below
    std::memcpy(entry.file.fileref, r.output.fileref, 8);
    char mime[100];
    int32_t mimeLength = 0;
    std::string target(d->targetName.view());
    // The destination's MIME type wins, then HTML's fixed one, then the target name's extension:
    // "a.b.txt" is looked up as "txt". A name without a dot or ending in one leaves the type
    // empty.
    if (d->targetMimeType.given()) {
        entry.mimeType = d->targetMimeType.text;
        entry.mimeTypeLength = d->targetMimeType.length;
    } else if (d->viewerKind == VIEWER_HTML) {
        static char kHtml[] = "text/html";
        entry.mimeType = kHtml;
        entry.mimeTypeLength = 9;
    } else if (auto dot = target.rfind('.'); dot != std::string::npos && dot + 1 < target.size()) {
        std::string_view ext(target.data() + dot + 1, target.size() - dot - 1);
        // Goes in as the size of the buffer and is used afterwards as the length of the text
        // found.
        mimeLength = sizeof mime;
        if (pubContentTypeOfExtension(ext.data(), static_cast<int32_t>(ext.size()), mime, &mimeLength) == 1) {
            entry.mimeType = mime;
            entry.mimeTypeLength = mimeLength;
        }
    }
    ctx.itemName = target;
    ctx.itemType = entryKindWord(ENTRY_VIEWER);
    bool html = d->viewerKind == VIEWER_HTML;
    ctx.itemSubtype = html ? "viewerType=HTML" : "viewerType=TEXT";
    ctx.textFlag = !html;
    ctx.viewerPosition = true;
    StatusCode st = siteputUploadFileItem(ctx, &entry);
    // Done on failure as well, so the next item does not inherit the viewer's type, subtype or
    // position.
    ctx.clearItem();
    return st;
}
