// Viewers from a queue: an HTML viewer handed out as a reader of its bytes, a text viewer written
// line by line into the file the caller names.
#include <cstring>
#include <new>
#include "common/host_services.h"
#include "common/fileref_name.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"
#include "msgformat/entry_bodies.h"
#include "msgget/msgget_file_sink.h"
#include "msgformat/piece_bodies.h"
#include "msgget/msgget_pieces.h"
#include "common/status.h"
#include "pkgio/reader_host_calls.h"
#include "pkgio/entry_versions.h"

namespace {


// One viewer retrieval's working state. The unread view points into the message msgs holds or,
// after a conversion, into buffer, so neither may be released or refilled while those bytes are
// still wanted.
struct ViewerReader {
    ViewerReader(MsgGetInstance* i, PackageEntry* e) : inst(i), msgs(i, asQueueEntry(e), qmsg::kViewer), buffer(i->allocator) {}
    MsgGetInstance* inst;
    EntryMessages msgs;
    ConvBuffer buffer;
    int32_t messages = 0;
    // Starts at 2 because retrieve has already fetched sequence 1 for its head.
    int32_t next = 2;
    std::string_view unread;        // the rest of sequence 1
};

// The record was built by placement new in pubAlloc memory, so the destructor is run by hand,
// which releases the held message, before the block is freed. The allocator is fetched first, as r
// can't be read afterwards.
StatusCode closeViewerReader(void* reader) {
    auto* r = static_cast<ViewerReader*>(reader);
    if (!r) return 0;
    HostAllocator* a = r->inst->allocator;
    r->~ViewerReader();
    pubFree(a, r, sizeof(ViewerReader), 0);
    return 0;
}

// Hands out pointers, not copies: the bytes last until the next read or the close. With three
// messages the calls give the rest of sequence 1, then sequence 2, then 3, then VX_S_END_OF_DATA;
// if the head used up sequence 1, the first call starts at 2.
StatusCode readViewer(void*, PackageEntry*, void* reader, int32_t* outLength, const void** outData) {
    auto* r = static_cast<ViewerReader*>(reader);
    if (!r || !outLength || !outData) return VX_E_BAD_ARGUMENT;
    *outLength = 0;
    *outData = nullptr;
    if (!r->unread.empty()) {
        *outLength = static_cast<int32_t>(r->unread.size());
        *outData = r->unread.data();
        r->unread = {};
        return 0;
    }
    // The caller may have been using this message's bytes until now, so it is let go here and not
    // when it was handed out.
    r->msgs.release();
    if (r->next > r->messages) return VX_S_END_OF_DATA;
    std::span<const uint8_t> body;
    if (StatusCode st = r->msgs.get(r->next++, body)) return st;
    *outLength = static_cast<int32_t>(body.size());
    *outData = body.data();
    return 0;
}

// Sequence 1 in this session's form, its head read and kept with the entry; r is left at the data.
StatusCode readHead(ViewerReader& v, PackageEntry* entry, std::span<const uint8_t> body, qmsg::BodyReader& r,
                    qmsg::ViewerHead& head) {
    // The head's layout depends on the viewer kind, its second int32, so a first conversion serves
    // only to learn that kind.
    if (MsgConverter* c = mgConverterOf(entry)) {
        if (StatusCode st = mgConvert(c, mgconv::kViewerKind, body, v.buffer)) return st;
        qmsg::BodyReader words(v.buffer.data());
        int32_t word = 0, kind = 0;
        if (!(words.i32(word) && words.i32(kind))) return PUB_E_QUEUE_MSG_BAD;
        // Converts again from the message's own bytes, replacing the first result in the buffer;
        // kind was copied out before that.
        if (StatusCode st = mgConvert(c, kind == VIEWER_HTML ? mgconv::kHtmlViewerFirst : mgconv::kTextViewerFirst, body, v.buffer)) return st;
        body = v.buffer.data();
    }
    r = qmsg::BodyReader(body);
    if (!qmsg::readViewerHead(r, head)) return PUB_E_QUEUE_MSG_BAD;
    // Checked before the name is stored, because writeTextViewer may use it as the output path. An
    // empty name passes.
    if (!head.name.empty() && !qmsg::plainStoredName(head.name)) return PUB_E_QUEUE_UNSAFE_NAME;
    HostAllocator* a = v.inst->allocator;
    ViewerArea& area = entry->area.viewer;
    // An entry can be retrieved more than once, so the texts of an earlier run are freed before
    // their pointers are overwritten.
    mgFreeText(a, area.fileref, area.filerefLength);
    mgFreeText(a, area.encoding, area.encodingLength);
    area.viewerKind = head.kind;
    area.nameKind = 0;   // a file name
    area.encodingOffset = head.encodingOffset;
    if (mgCopyText(a, head.name, &area.fileref, &area.filerefLength) ||
        mgCopyText(a, head.encoding, &area.encoding, &area.encodingLength))
        return VX_E_NOMEM;
    return 0;
}

StatusCode writeTextViewer(ViewerReader& v, PackageEntry* entry, qmsg::BodyReader& first, int32_t recordLength,
                           int32_t targetLength, const char* target, int32_t targetKind) {
    HostSession* session = v.inst->session;
    char fileref[8];
    bool generated = false;
    if (targetKind == kTargetFileref) {
        pubCopyPadded(target ? target : "", target ? targetLength : 0, fileref, 8);
    } else {
        std::string_view path(target ? target : "", target && targetLength > 0 ? static_cast<size_t>(targetLength) : 0);
        if (path.empty()) {
            // No path: the stored name, in the current folder.
            const ViewerArea& area = entry->area.viewer;
            path = std::string_view(area.fileref ? area.fileref : "", static_cast<size_t>(area.filerefLength));
            if (path.empty()) return VX_E_BAD_ARGUMENT;
        }
        // Goes in blank; if the assignment fills in a fileref, generated is set and it is cleared
        // at the end, even when the open fails. A fileref the caller named stays assigned.
        std::memset(fileref, ' ', 8);
        if (StatusCode st = vxExtFilerefAssign(fileref, session, "DISK    ", path.data(),
                                               static_cast<int32_t>(path.size()), nullptr))
            return st;
        generated = filerefSet(fileref);
    }
    HostFile* file = nullptr;
    StatusCode st = pkgFileOpen(fileref, session, 4242, kFileFormText, recordLength, kFileRecordText, &file);
    if (st == 0) {
        MgFileSink out(file);
        // Sequence 1 must be written out before the loop: the next get releases its message and
        // the next conversion reuses the buffer it may lie in.
        st = out.lines(first);
        MsgConverter* c = mgConverterOf(entry);
        for (int32_t seq = 2; st == 0 && seq <= v.messages; ++seq) {
            std::span<const uint8_t> body;
            if ((st = v.msgs.get(seq, body))) break;
            if ((st = mgConvertBody(c, mgconv::kTextLater, body, v.buffer))) break;
            qmsg::BodyReader r(body);
            st = out.lines(r);
        }
        v.msgs.release();
        // The file is closed after a failed write too, but the earlier failure is the status
        // returned.
        StatusCode closed = pkgFileClose(file);
        if (st == 0) st = closed;
    }
    if (generated) vxExtFilerefClear(fileref, session);
    return st;
}

StatusCode countOf(ViewerReader& v) {
    qmsg::EntryCount count;
    StatusCode st = v.msgs.count(count);
    v.messages = count.messages;
    return st;
}

// Sets handedOut only for an HTML viewer, whose reader must outlive this call; a text viewer is
// finished on return and needs no ops.
StatusCode retrieve(ViewerReader& v, PackageEntry* entry, EntryReaderOps* ops, int32_t targetLength,
                    const char* target, int32_t targetKind, bool& handedOut) {
    handedOut = false;
    if (StatusCode st = countOf(v)) return st;
    if (v.messages < 1) return PUB_E_QUEUE_MSG_BAD;
    std::span<const uint8_t> body;
    if (StatusCode st = v.msgs.get(1, body)) return st;
    qmsg::BodyReader r(body);
    qmsg::ViewerHead head;
    if (StatusCode st = readHead(v, entry, body, r, head)) return st;
    if (head.kind == VIEWER_TEXT)
        return writeTextViewer(v, entry, r, head.recordLength, targetLength, target, targetKind);
    if (!ops) return VX_E_BAD_ARGUMENT;
    if (!r.view(r.remaining(), v.unread)) return PUB_E_QUEUE_MSG_BAD;
    ops->readViewer = readViewer;
    ops->close = closeViewerReader;
    handedOut = true;
    return 0;
}

}  // namespace

StatusCode msggetRetrieveOwnViewer(MsgGetInstance* inst, PackageEntry* entry, EntryReaderOps* ops, int32_t targetLength,
                                   const char* target, int32_t targetKind, void** outReader) {
    if (outReader) *outReader = nullptr;
    if (entry->kind != ENTRY_VIEWER) return VX_E_BAD_ARGUMENT;
    if (!entryVersionRead(EntryForm::Viewer, entry->version)) return PUB_E_ENTRY_VERSION;
    void* room = pubAlloc(inst->allocator, sizeof(ViewerReader), kAllocZero);
    if (!room) return VX_E_NOMEM;
    auto* v = new (room) ViewerReader(inst, entry);
    bool handedOut = false;
    StatusCode st = retrieve(*v, entry, ops, targetLength, target, targetKind, handedOut);
    // Without a place to return the reader, it is closed below like a text viewer's or a failed
    // one.
    if (handedOut && outReader) {
        *outReader = v;
        return 0;
    }
    closeViewerReader(v);
    return st;
}
