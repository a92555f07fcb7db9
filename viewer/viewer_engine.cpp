// The viewer template engine's driver: output callbacks, the line buffer of text viewers,
// template records, and the outer scan that finds insert blocks and comments.
#include "viewer/viewer_engine.h"
#include <algorithm>
#include <cstring>
#include "viewer/entry_select.h"
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/text_helpers.h"
#include "viewer/viewer_scanner.h"
#include "viewer/viewer_util.h"

namespace {

constexpr char kInsertTag[] = "<QELINSERT";   // 10 bytes
constexpr char kInsertClose[] = "</QELINSERT";  // 11 bytes
constexpr int32_t kFirstLineCapacity = 512;

enum class Outer { text, afterLt, commentOpen, comment, skipMarkup, insertTag };

// Writes held-back bytes as they were read (a match that began in an earlier record failed).
StatusCode releaseHeldMatch(ViewerScan* scan) {
    ViewerRendering* r = scan->r;
    if (r->heldLength == 0) return 0;
    int32_t n = r->heldLength;
    r->heldLength = 0;
    r->heldPrefix = 0;
    return scan->write(r->held, n, scan->writeContext);
}

// A complete QELINSERT tag ending before `after`: the text before it is written, the tag
// dropped, and the block scanned up to its closing tag with its output going to the caller.
StatusCode runInsertBlock(ViewerScan* scan, int32_t tagStart, int32_t after) {
    ViewerRendering* r = scan->r;
    StatusCode s = 0;
    if (r->heldPrefix > 0) s = scan->write(r->held, r->heldPrefix, scan->writeContext);
    else if (tagStart >= 0) s = viewerWriteRange(scan, r->flushMark, tagStart);
    r->heldLength = r->heldPrefix = 0;
    if (s) return s;
    r->position = r->flushMark = after;
    const bool textViewer = r->kind != kViewerKindHtml;
    ViewerScan block = *scan;
    block.closingTag = kInsertClose;
    block.closingTagLength = 11;
    block.substitute = &viewerEmitNow;
    block.echo = &viewerEchoNote;
    block.echoContext = r;
    block.write = textViewer ? &viewerLineAppend : r->callerWrite;
    block.writeContext = textViewer ? static_cast<void*>(r) : r->callerContext;
    return viewerScanBlock(&block);
}

// The outer scan of the whole template: the match in progress, carried across records. Each
// step takes the byte at `i` and moves `i` on past what it consumed.
struct OuterScanner {
    ViewerScan* scan;
    ViewerRendering* r;
    bool textViewer;
    bool* insertFound;
    Outer state = Outer::text;
    int32_t p = 0, tagStart = -1, hyphens = 0;
    bool sawSpace = false;

    OuterScanner(ViewerScan* s, bool* found)
        : scan(s), r(s->r), textViewer(s->r->kind != kViewerKindHtml), insertFound(found) {}

    // The match failed: its held bytes are text and the rest of the markup is skipped.
    StatusCode skipMarkup() {
        state = Outer::skipMarkup;
        return releaseHeldMatch(scan);
    }
    // The next `ch` at or after `i`, or the record's length.
    int32_t find(int32_t i, char ch) const {
        const void* at = std::memchr(r->record + i, ch, static_cast<size_t>(r->recordLength - i));
        return at ? static_cast<int32_t>(static_cast<const char*>(at) - r->record) : r->recordLength;
    }

    StatusCode afterLt(int32_t& i, char c);
    StatusCode commentOpen(int32_t& i, char c);
    void comment(int32_t& i, char c);
    StatusCode insertTag(int32_t& i, char c);
    StatusCode step(int32_t& i);
    StatusCode endOfRecord();
};

StatusCode OuterScanner::afterLt(int32_t& i, char c) {
    if (c == '!') {
        state = Outer::commentOpen;
    } else if (viewerFold(c) == 'Q') {
        state = Outer::insertTag;
        sawSpace = false;
    } else {
        return skipMarkup();
    }
    p = 2;
    ++i;
    return 0;
}

StatusCode OuterScanner::commentOpen(int32_t& i, char c) {
    if (c != kViewerCommentOpen[p]) return skipMarkup();
    ++i;
    if (++p == 4) {
        if (StatusCode s = releaseHeldMatch(scan)) return s;
        state = Outer::comment;
        hyphens = 0;
    }
    return 0;
}

// A comment ends at "-->".
void OuterScanner::comment(int32_t& i, char c) {
    if (hyphens == 0) {
        i = find(i, '-');
        if (i < r->recordLength) {
            ++i;
            hyphens = 1;
        }
    } else if (hyphens == 1) {
        if (c == '-') {
            hyphens = 2;
            ++i;
        } else {
            hyphens = 0;
        }
    } else {
        ++i;
        if (c == '>') state = Outer::text;
        hyphens = 0;
    }
}

StatusCode OuterScanner::insertTag(int32_t& i, char c) {
    if (p < 10) {
        if (viewerFold(c) != static_cast<uint8_t>(kInsertTag[p])) return skipMarkup();
        ++p;
        ++i;
        return 0;
    }
    if (viewerIsSpace(c)) {
        ++p;
        sawSpace = true;
        ++i;
        return 0;
    }
    if (c == '>') {
        *insertFound = true;
        if (StatusCode s = runInsertBlock(scan, tagStart, i + 1)) return s;
        i = r->position;
        state = Outer::text;
        return 0;
    }
    if (!sawSpace) return skipMarkup();   // the name runs on: ordinary markup
    return PUB_E_VIEWER_245;
}

StatusCode OuterScanner::step(int32_t& i) {
    const char c = r->record[i];
    switch (state) {
    case Outer::text: {
        const int32_t lt = find(i, '<');
        i = lt;
        if (lt == r->recordLength) return 0;
        tagStart = lt;
        p = 1;
        state = Outer::afterLt;
        ++i;
        return 0;
    }
    case Outer::afterLt: return afterLt(i, c);
    case Outer::commentOpen: return commentOpen(i, c);
    case Outer::comment: comment(i, c); return 0;
    case Outer::skipMarkup:
        i = find(i, '>');
        if (i < r->recordLength) {
            ++i;
            state = Outer::text;
        }
        return 0;
    case Outer::insertTag: return insertTag(i, c);
    }
    return 0;
}

// The end of a record: a tag match in progress holds its bytes for the next record; the rest
// of the record is written.
StatusCode OuterScanner::endOfRecord() {
    const int32_t len = r->recordLength;
    StatusCode s = 0;
    bool holding = state == Outer::afterLt || state == Outer::insertTag || state == Outer::commentOpen;
    if (textViewer && holding && !(state == Outer::insertTag && p >= 10)) {
        // a line end breaks a tag name: its bytes stay text of this line
        holding = false;
        state = Outer::skipMarkup;
    }
    if (holding) {
        if (textViewer) {
            // keep the line's text with the tag, so the line stays one record whatever follows
            ++p;
            sawSpace = true;
            if (tagStart >= 0) {
                if ((s = viewerHold(r, r->record + r->flushMark, len - r->flushMark)) != 0) return s;
                r->heldPrefix = tagStart - r->flushMark;
            }
        } else {
            if (tagStart >= 0 && (s = viewerWriteRange(scan, r->flushMark, tagStart)) != 0) return s;
            int32_t from = tagStart >= 0 ? tagStart : 0;
            if ((s = viewerHold(r, r->record + from, len - from)) != 0) return s;
        }
        tagStart = -1;
    } else if ((s = viewerWriteRange(scan, r->flushMark, len)) != 0) {
        return s;
    }
    r->flushMark = r->position = len;
    if (textViewer && !holding) return viewerFlushLine(r);
    return 0;
}

// The outer scan of the whole template. insertFound is set when an insert block ran.
StatusCode outerScan(ViewerScan* scan, bool* insertFound) {
    OuterScanner o(scan, insertFound);
    ViewerRendering* r = scan->r;
    StatusCode s = 0;
    for (;;) {
        s = viewerReadRecord(r);
        if (s == VX_S_END_OF_DATA) break;
        if (s) return s;
        if (o.textViewer && r->recordLength == 0) {
            if (o.state == Outer::insertTag && o.p >= 10) {   // an empty line inside the tag is white space
                ++o.p;
                continue;
            }
            if ((s = viewerLineAppend(nullptr, 0, r)) != 0 || (s = viewerFlushLine(r)) != 0) return s;
            continue;
        }
        for (int32_t i = r->position; i < r->recordLength;)
            if ((s = o.step(i)) != 0) return s;
        if ((s = o.endOfRecord()) != 0) return s;
    }
    // The template ended inside a tag: its bytes are text.
    if ((s = releaseHeldMatch(scan)) != 0) return s;
    if (o.textViewer) s = viewerFlushLine(r);
    return s;
}

}  // namespace

uint8_t viewerFold(char c) { return qelControl()->caseFold[static_cast<uint8_t>(c)]; }

bool viewerIsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The status's message is formatted now and rides with it as its one insertion; whoever
// reports the status shows it (and the cause handed over before).
StatusCode viewerIssue(StatusCode status, std::initializer_list<Insertion> insertions) {
    char text[512];
    int64_t length = 0;
    if (vxMessageFormat(status, insertions.begin(), static_cast<int32_t>(insertions.size()), text, sizeof text,
                        &length) != 0)
        length = 0;
    vxMsgArgsSet({insText(text, std::min<int64_t>(length, sizeof text))});
    return status;
}

StatusCode viewerIssueChained(StatusCode wrapper, StatusCode cause, std::initializer_list<Insertion> insertions) {
    vxStatusCauseSet(cause | kStatusFollowOnBit);
    return viewerIssue(wrapper, insertions);
}

StatusCode viewerLineAppend(const char* text, int32_t length, void* rendering) {
    auto* r = static_cast<ViewerRendering*>(rendering);
    if (length == 0) {
        r->lineStarted = 1;
        return 0;
    }
    if (r->lineLength + length > r->lineCapacity) {
        int32_t grown = r->lineCapacity + length + 256;
        void* fresh = vxPoolRealloc(r->allocator, r->line, r->lineCapacity, grown, kAllocZero);
        if (!fresh) {
            if (r->line) r->allocator->free(r->allocator, r->line, r->lineCapacity, 0);
            r->line = nullptr;
            r->lineCapacity = r->lineLength = 0;
            return VX_E_NOMEM;
        }
        r->line = static_cast<char*>(fresh);
        r->lineCapacity = grown;
    }
    std::memcpy(r->line + r->lineLength, text, static_cast<size_t>(length));
    r->lineLength += length;
    return 0;
}

StatusCode viewerFlushLine(ViewerRendering* r) {
    if (r->lineLength == 0 && !r->lineStarted) return 0;
    StatusCode s = r->callerWrite(r->line, r->lineLength, r->callerContext);
    r->lineLength = 0;
    r->lineStarted = 0;
    return s;
}

StatusCode viewerLineEnd(ViewerScan* scan) {
    if (scan->r->kind == kViewerKindHtml) return 0;
    if (!scan->parent) return viewerFlushLine(scan->r);
    return viewerRecordLineEnd(scan->block);
}

int64_t viewerLine(const ViewerRendering* r) {
    if (r->kind != kViewerKindHtml || !r->record) return r->recordLine;
    const int32_t end = std::clamp(r->position, 0, r->recordLength);
    return r->recordLine + std::count(r->record, r->record + end, '\n');
}

StatusCode viewerEnterBlock(ViewerRendering* r) {
    if (r->depth >= kViewerMaxNesting)
        return viewerIssue(PUB_E_VIEWER_NESTING_ISSUED, {insText(r->templateName, r->templateNameLength),
                                                            insInt(viewerLine(r)), insInt(kViewerMaxNesting)});
    ++r->depth;
    return 0;
}

StatusCode viewerReadRecord(ViewerRendering* r) {
    // The line the next record starts on: a text record is one line, an HTML one counts its own.
    if (r->recordsRead++ > 0)
        r->recordLine += r->kind == kViewerKindHtml ? std::count(r->record, r->record + r->recordLength, '\n') : 1;
    r->position = r->flushMark = 0;
    r->recordLength = 0;
    if (r->ended) return VX_S_END_OF_DATA;
    int32_t got = 0;
    StatusCode s = r->file->read(r->file, r->record, r->readLength, &got);
    if (statusMasked(s) == VX_S_END_OF_DATA) {
        r->ended = true;
        return VX_S_END_OF_DATA;
    }
    if (statusFailed(s)) return s;
    if (s) vxStatusIssue(0, s);   // a warning, such as a line cut at the record length
    r->recordLength = got < 0 ? 0 : (got > r->readLength ? r->readLength : got);
    return 0;
}

StatusCode pubViewerOutputOpen(void* outputArg) {
    auto* out = static_cast<ViewerOutput*>(outputArg);
    StatusCode s = 0;
    if (!out->target || out->targetLength <= 0) {
        std::memset(out->fileref, ' ', 8);
        s = vxExtFilerefAssign(out->fileref, out->session, "TEMP    ", nullptr, 0, nullptr);
    } else if (out->targetForm == kLocationFileref) {
        pubCopyPadded(out->target, out->targetLength, out->fileref, 8);
    } else {
        std::memset(out->fileref, ' ', 8);
        s = vxExtFilerefAssign(out->fileref, out->session, "DISK    ", out->target, out->targetLength, nullptr);
    }
    if (s) return s;
    FileOpenBlock block{};
    block.mode = kFileOpenWrite;
    if (out->kind == kViewerKindHtml) {
        block.dataForm = kFileFormBinary;
        block.recordLength = 256;
        block.recordForm = kFileRecordBinary;
        out->recordLength = 256;
    } else {
        block.dataForm = kFileFormText;
        block.recordLength = -80;
        block.recordForm = kFileRecordText;
        out->recordLength = 80;
    }
    if ((s = vxExtFileOpen(&out->file, out->fileref, out->session, &block)) != 0) {
        out->file = nullptr;
        return s;
    }
    int32_t length = 0;
    if ((s = vxExtFileInfoGet(out->file, out->fileref, out->session, kFileInfoRecordLength, 0, &length)) != 0) return s;
    if (length > 0) out->recordLength = length;
    return 0;
}

StatusCode pubViewerOutputClose(void* outputArg) {
    auto* out = static_cast<ViewerOutput*>(outputArg);
    if (!out->file) return 0;
    StatusCode s = vxExtFileClose(out->file);
    out->file = nullptr;
    return s;
}

StatusCode pubRenderViewer(HostSession* session, const char* templateFileref, PublishPackage* package, void* output,
                        ViewerOpenFn open, ViewerWriteFn write, ViewerCloseFn close,
                        PublishEntry*** referencesOut, int32_t* referenceCountOut, HostAllocator* allocator,
                        int32_t kind) {
    if (referencesOut) *referencesOut = nullptr;
    if (referenceCountOut) *referenceCountOut = 0;

    ViewerRendering r{};
    r.session = session;
    r.package = package;
    r.allocator = allocator;
    r.kind = kind == kViewerKindHtml ? kViewerKindHtml : kViewerKindText;
    r.callerWrite = write;
    r.callerContext = output;
    r.collectReferences = referencesOut != nullptr;
    r.newline = '\n';

    StatusCode s = 0;
    bool insertFound = false;
    ViewerBlock* outerBlock = nullptr;
    ParsedPairsMark pairsMark{};

    FileOpenBlock block{};
    block.mode = kFileOpenRead;
    if (r.kind == kViewerKindHtml) {
        block.dataForm = kFileFormBinary;
        block.recordLength = 8192;
        block.recordForm = kFileRecordBinary;
    } else {
        block.dataForm = kFileFormText;
        block.recordLength = 0;
        block.recordForm = kFileRecordText;
    }
    r.recordLine = 1;
    r.templateName = templateFileref;
    r.templateNameLength = pubTrimmedLength(templateFileref, 8);
    if (FileInfoText path{}; vxExtFileInfoGet(nullptr, templateFileref, session, kFileInfoPath, 0, &path) == 0 && path.text) {
        r.templateName = path.text;
        r.templateNameLength = path.length;
    }
    s = vxExtFileOpen(&r.file, templateFileref, session, &block);
    if (s) r.file = nullptr;
    if (!s) {
        int32_t length = 0;
        s = vxExtFileInfoGet(r.file, templateFileref, session, kFileInfoRecordLength, 0, &length);
        r.readLength = length > 0 ? length : 8192;
    }
    if (!s) s = open(output);
    if (!s) {
        r.record = static_cast<char*>(allocator->alloc(allocator, r.readLength, 0));
        r.line = static_cast<char*>(allocator->alloc(allocator, kFirstLineCapacity, kAllocZero));
        outerBlock = viewerNewBlock(allocator);
        if (!r.record || !r.line || !outerBlock) s = VX_E_NOMEM;
        else r.lineCapacity = kFirstLineCapacity;
    }
    // Name/value chains parsed while rendering come from the caller's allocator: they are
    // released when the rendering ends, so no record keeps a chain past its allocator.
    if (!s) s = viewerMarkUnparsedPairs(package, allocator, &pairsMark);
    if (!s) {
        ViewerScan scan{};
        scan.r = &r;
        scan.block = outerBlock;
        scan.write = r.kind == kViewerKindHtml ? write : &viewerLineAppend;
        scan.writeContext = r.kind == kViewerKindHtml ? output : static_cast<void*>(&r);
        scan.substitute = &viewerEmitNow;
        scan.echo = &viewerEchoNote;
        scan.echoContext = &r;
        s = outerScan(&scan, &insertFound);
    }
    bool shrinkFailed = false;
    if (!s && r.collectReferences) {
        PointerList refs{reinterpret_cast<void**>(r.references), r.referenceCount, r.referenceCapacity};
        s = pointerListShrink(refs, allocator);
        r.references = reinterpret_cast<PublishEntry**>(refs.items);
        r.referenceCapacity = refs.capacity;
        shrinkFailed = s != 0;
    }
    StatusCode result = s;
    if (s && !shrinkFailed) {
        vxStatusIssue(0, s);   // with its cause; a flagged status carries its formatted message
        result = PUB_E_VIEWER_236;
    } else if (!s) {
        if (!insertFound) vxMessageIssue(PUB_N_VIEWER_NO_INSERT, nullptr, 0);
        if (referencesOut) {
            *referencesOut = r.referenceCount ? r.references : nullptr;
            *referenceCountOut = r.referenceCount;
            r.references = nullptr;
        }
    }

    // Everything the rendering allocated goes, on every path.
    if (r.references) allocator->free(allocator, r.references, int64_t{r.referenceCapacity} * 8, 0);
    if (outerBlock) viewerFreeBlock(outerBlock, allocator);
    viewerReleasePairsSince(&pairsMark, allocator);
    if (r.held) allocator->free(allocator, r.held, r.heldCapacity, 0);
    if (r.line) allocator->free(allocator, r.line, r.lineCapacity, 0);
    if (r.record) allocator->free(allocator, r.record, r.readLength, 0);
    if (r.file) vxExtFileClose(r.file);
    close(output);   // also when the template could not be opened
    return result;
}
