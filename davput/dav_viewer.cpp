// The package viewer: rendered once per publish from the template the options name, then
// stored in every collection as a resource without properties.
#include <cstring>
#include "common/host_services.h"
#include "common/mime_types.h"
#include "common/text_helpers.h"
#include "viewer/viewer_engine.h"
#include "davput/dav_member_stream.h"
#include "davput/dav_publish.h"

namespace {
}

// Writes rendered text as records no longer than the file's record length; a text viewer's
// lines break after a blank where one is at hand.
StatusCode davputViewerOutputWrite(const char* text, int32_t length, void* context) {
    auto* out = static_cast<ViewerOutput*>(context);
    // A record length of zero or less falls back to 80, so the limit is positive and each pass of
    // the loop shortens what is left.
    const int32_t limit = out->recordLength > 0 ? out->recordLength : 80;
    while (length > 0) {
        int32_t piece = length;
        if (length > limit) {
            piece = limit;
            // HTML is cut exactly at the limit. For text, a blank in the last position already
            // makes a good cut; otherwise the search runs backwards. With a limit of 10, "hello
            // brave new" has its last blank at index 5, so "hello " goes first and "brave new" (9
            // bytes) follows whole. Without a blank in reach the piece stays at the full limit,
            // splitting the word.
            if (out->kind != VIEWER_HTML && text[limit - 1] != ' ') {
                for (int32_t i = limit - 2; i >= 0; --i)
                    if (text[i] == ' ') {
                        piece = i + 1;
                        break;
                    }
            }
        }
        // A failed write ends the loop at once; the pieces before it have already been written.
        if (StatusCode st = out->file->write(out->file, text, piece)) return st;
        text += piece;
        length -= piece;
    }
    return 0;
}

StatusCode davRenderViewer(DavPutInstance* di, PublishRequest* request, const DavDestination& options,
                           DavViewer* viewer) {
    // Success with `rendered` still unset: davPutPackageViewer then stores nothing.
    if (options.viewerSource.empty()) return 0;
    if (request->mode != PUBLISH_COLLECTION) return vxMessageIssue(PUB_N_VIEWER_IGNORED, nullptr, 0), 0;
    HostSession* session = webRootSession();
    char templateRef[8];
    std::memset(templateRef, ' ', 8);
    if (options.viewerSourceKind == 2) {
        // Here the source text itself becomes the blank-padded fileref. Nothing is assigned, so
        // `templateAssigned` stays false and davReleaseViewer leaves that fileref alone.
        pubCopyPadded(options.viewerSource.data(), static_cast<int32_t>(options.viewerSource.size()), templateRef, 8);
    } else {
        StatusCode st = vxExtFilerefAssign(templateRef, session, "DISK    ", options.viewerSource.data(),
                                           static_cast<int32_t>(options.viewerSource.size()), nullptr);
        if (st != 0) return st;
        // Recorded before rendering starts, so that davReleaseViewer can clear the fileref even
        // when a later step fails.
        std::memcpy(viewer->templateRef, templateRef, 8);
        viewer->templateAssigned = true;
    }
    ViewerOutput& out = viewer->output;
    out = ViewerOutput{};
    out.session = session;
    out.kind = options.viewerKind;
    if (!options.appliedViewer.empty()) {
        // Only a pointer into the options is kept, so they must outlive the output. A null target
        // is also how davReleaseViewer recognises a temporary rendering.
        out.target = options.appliedViewer.data();
        out.targetLength = static_cast<int32_t>(options.appliedViewer.size());
        out.targetForm = options.appliedViewerKind;
    }
    StatusCode st = pubRenderViewer(session, templateRef, request->package, &out, &pubViewerOutputOpen,
                                    &davputViewerOutputWrite, &pubViewerOutputClose, nullptr, nullptr, di->allocator,
                                    options.viewerKind);
    // Closed before the status is checked, so a failed rendering does not leave the file open.
    if (out.file) pubViewerOutputClose(&out);
    if (st != 0) return st;
    viewer->rendered = true;
    viewer->kind = options.viewerKind;
    return 0;
}

void davReleaseViewer(DavViewer* viewer, bool handedOver) {
    HoldGuard hold;
    HostSession* session = webRootSession();
    if (viewer->output.file) pubViewerOutputClose(&viewer->output);
    if (viewer->templateAssigned) vxExtFilerefClear(viewer->templateRef, session);
    // A temporary rendering goes unless the caller took its fileref.
    if (viewer->rendered && !handedOver && viewer->output.target == nullptr) {
        // The delete finds the file through its fileref, so it has to come before the clear.
        vxExtFilerefDelete(viewer->output.fileref, session);
        vxExtFilerefClear(viewer->output.fileref, session);
    }
    // With both flags down, a second call neither deletes nor clears again.
    viewer->rendered = false;
    viewer->templateAssigned = false;
}

StatusCode davPutPackageViewer(DavPublishContext& ctx, DavCollection& collection) {
    const DavViewer* viewer = ctx.viewer;
    if (!viewer || !viewer->rendered) return 0;
    const DavDestination* d = ctx.destination;
    PublishEntry node{};
    node.kind = viewer->kind == VIEWER_HTML ? ENTRY_BINARY_FILE : ENTRY_TEXT_FILE;
    node.file.sourceKind = 3;
    std::memcpy(node.file.fileref, viewer->output.fileref, 8);
    std::string target = d->viewerTarget.empty() ? std::string("index.html") : d->viewerTarget;
    // The node borrows the buffers of `target` and `mime`, so neither string may change or go out
    // of scope before davPutResources returns.
    node.file.path = target.data();   // the name when the host cannot name the file
    node.file.pathLength = static_cast<int32_t>(target.size());
    node.file.destinationName = target.data();
    node.file.destinationNameLength = static_cast<int32_t>(target.size());
    std::string mime = d->viewerMimeType;
    // The configured type wins, then text/html for an HTML viewer, then the target's extension.
    if (mime.empty() && viewer->kind == VIEWER_HTML) mime = "text/html";
    if (mime.empty()) {
        size_t dot = target.rfind('.');
        char buffer[100];
        // Goes in as the buffer's capacity and comes back as the length of the type found.
        int32_t length = sizeof buffer;
        if (dot != std::string::npos &&
            pubContentTypeOfExtension(target.data() + dot + 1, static_cast<int32_t>(target.size() - dot - 1), buffer, &length))
            mime.assign(buffer, static_cast<size_t>(length));
    }
    // With no type found the node carries null and length 0.
    node.mimeType = mime.empty() ? nullptr : mime.data();
    node.mimeTypeLength = static_cast<int32_t>(mime.size());
    return davPutResources(ctx, collection, &node, false);
}
