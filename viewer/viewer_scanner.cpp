// The block scanner of insert blocks and of the table and repeat bodies inside them, the
// recorded items, and the QELECHO tag.
#include "viewer/viewer_scanner.h"
#include <cstring>
#include "common/host_services.h"
#include "common/text_helpers.h"

namespace {

// Tag names are kept in upper case because matchName folds the template's byte but not the name. A
// lower-case letter here would never match.
constexpr char kQel[] = "<QEL";
constexpr char kTableTag[] = "<QELTABLE";     // 9 bytes
constexpr char kRepeatTag[] = "<QELREPEAT>";  // 11 bytes, no attributes
constexpr char kEchoTag[] = "<QELECHO";       // 8 bytes
// The closing names stop before the '>', which lets white space stand between the name and the
// '>'. Their lengths, 10 and 11 bytes, are repeated in recordAndRun and must change with them.
constexpr char kTableClose[] = "</QELTABLE";
constexpr char kRepeatClose[] = "</QELREPEAT";

// The tag match in progress. Since it outlives a record, a tag of an HTML template may be split at
// any byte across records.
enum class State { text, afterDollar, afterLt, commentOpen, comment, qel, tableTag, repeatTag, echoTag, closingTag };

// States whose bytes may still prove to be a tag and so must not be written yet. A comment is
// already known to be text, and afterDollar needs no stored bytes because its '$' is written from
// a literal.
bool inTag(State s) {
    return s == State::afterLt || s == State::qel || s == State::tableTag || s == State::repeatTag ||
           s == State::echoTag || s == State::closingTag || s == State::commentOpen;
}

// A match that began in an earlier record failed: its bytes are text, as they were read.
StatusCode releaseHeld(ViewerScan* scan) {
    ViewerRendering* r = scan->r;
    if (r->heldLength == 0) return 0;
    int32_t n = r->heldLength;
    // Cleared before the write, so the bytes cannot go out a second time if the write fails.
    r->heldLength = 0;
    return scan->write(r->held, n, scan->writeContext);
}

// Adds at the tail, so items keep the order of the template. The item is zeroed, which lets
// viewerFreeBlock release a block whose last item was linked but not yet filled.
StatusCode appendItem(ViewerBlock* block, int32_t kind, ViewerItem** out) {
    auto* item = static_cast<ViewerItem*>(block->allocator->alloc(block->allocator, sizeof(ViewerItem), kAllocZero));
    if (!item) return VX_E_NOMEM;
    item->kind = kind;
    if (block->last) block->last->next = item;
    else block->first = item;
    block->last = item;
    if (out) *out = item;
    return 0;
}

StatusCode recordCopy(int32_t kind, const char* text, int32_t length, ViewerBlock* block) {
    char* copy = nullptr;
    if (length > 0) {
        // The text has to be copied: it usually lies in the record buffer, which the next read
        // overwrites.
        copy = static_cast<char*>(block->allocator->alloc(block->allocator, length, 0));
        if (!copy) return VX_E_NOMEM;
        std::memcpy(copy, text, static_cast<size_t>(length));
    }
    ViewerItem* item = nullptr;
    StatusCode s = appendItem(block, kind, &item);
    if (s) {
        // The copy belongs to no item yet, so freeing the block later would not reach it.
        if (copy) block->allocator->free(block->allocator, copy, length, 0);
        return s;
    }
    item->text.text = copy;
    item->text.length = length;
    return 0;
}

// Records a table or repeat body, then runs it now (outer level of an insert block) or keeps
// it as an item of the enclosing recorded block.
StatusCode recordAndRun(ViewerScan* scan, bool table, ViewerTableSpec* spec) {
    // Owns `spec` from here on. Until the block exists it is freed directly; once stored in
    // block->table it goes with the block.
    ViewerRendering* r = scan->r;
    ViewerBlock* block = viewerNewBlock(r->allocator);
    if (!block) {
        viewerTableSpecFree(spec, r->allocator);
        return VX_E_NOMEM;
    }
    block->table = spec;
    // The body scan starts as a copy of the enclosing one, sharing its rendering, and then has its
    // outputs turned to the recorder. A non-null parent is what marks a scan as recording.
    ViewerScan body = *scan;
    body.parent = scan;
    body.block = block;
    body.write = &viewerRecordText;
    body.writeContext = block;
    body.substitute = &viewerRecordSubstitution;
    body.echo = &viewerRecordEcho;
    body.echoContext = block;
    body.closingTag = table ? kTableClose : kRepeatClose;
    body.closingTagLength = table ? 10 : 11;
    // May come back here through recordBody for blocks inside this body; those see a parent and
    // are kept as items instead of being run.
    StatusCode s = viewerScanBlock(&body);
    if (s) {
        viewerFreeBlock(block, r->allocator);
        return s;
    }
    // The outermost table or repeat runs once its whole body is recorded, inner blocks included.
    // The run gets the insert block's own write and echo callbacks back, and the recording is
    // freed whether the run succeeds or fails.
    if (!scan->parent) {
        ViewerScan run = body;
        run.parent = nullptr;
        run.write = scan->write;
        run.writeContext = scan->writeContext;
        run.echo = scan->echo;
        run.echoContext = scan->echoContext;
        s = table ? viewerRunTable(&run, block) : viewerRunRepeat(&run, block);
        viewerFreeBlock(block, r->allocator);
        return s;
    }
    ViewerItem* item = nullptr;
    if ((s = appendItem(scan->block, table ? kItemTable : kItemRepeat, &item)) != 0) {
        viewerFreeBlock(block, r->allocator);
        return s;
    }
    // From here the enclosing block owns this one and frees it through its item.
    item->block = block;
    return 0;
}

// One more level of nesting, within the limit, for the body's recording and run.
StatusCode recordBody(ViewerScan* scan, bool table, ViewerTableSpec* spec) {
    ViewerRendering* r = scan->r;
    if (StatusCode s = viewerEnterBlock(r)) {
        // recordAndRun, which would have taken over `spec`, is not reached, so it is freed here.
        viewerTableSpecFree(spec, r->allocator);
        return s;
    }
    StatusCode s = recordAndRun(scan, table, spec);
    // Lowered after success and failure alike, so the depth stays right for the blocks that
    // follow. A refused block returns above without passing here.
    --r->depth;
    return s;
}

// A QELTABLE tag whose name is complete: its attributes, then its body.
StatusCode startTable(ViewerScan* scan) {
    ViewerRendering* r = scan->r;
    ViewerTableSpec* spec = nullptr;
    StatusCode s = pubAllocInto(r->allocator, reinterpret_cast<void**>(&spec), sizeof(ViewerTableSpec), kAllocZero);
    if (s != 0) return s;
    // Differs from the zeroes of the allocation, so a 0 set by the attributes can be told from a
    // value that was not set.
    spec->last = spec->count = -1;
    // Reads from r->position, which textBeforeTag has placed just after the name.
    if ((s = viewerTableAttributes(scan, spec)) != 0) {
        viewerTableSpecFree(spec, r->allocator);
        return s;
    }
    // Hands over `spec`; recordBody frees it on failure too, so it must not be touched after this
    // call.
    return recordBody(scan, true, spec);
}

// Reads the next record of a block that has not ended; the template may not end first. In a
// text viewer an empty line is a line of the output (white space inside a closing tag).
StatusCode nextRecord(ViewerScan* scan, bool inClosingTag) {
    ViewerRendering* r = scan->r;
    for (;;) {
        StatusCode s = viewerReadRecord(r);
        // The template ended with the block still open; the message names the closing tag that was
        // expected.
        if (s == VX_S_END_OF_DATA)
            return viewerIssue(PUB_E_VIEWER_216_ISSUED, {insText(scan->closingTag, scan->closingTagLength)});
        if (s) return s;
        // An empty HTML record needs no special care: the scan loop finds no bytes in it and asks
        // for the next one.
        if (r->kind == kViewerKindHtml || r->recordLength > 0) return 0;
        if (inClosingTag) continue;
        // Inside a recorded body the empty line is kept as an item of its own, because
        // viewerRecordText drops empty text. At the outer level it goes to the line buffer as an
        // append of length 0.
        s = scan->parent ? viewerRecordEmptyLine(scan->block) : viewerLineAppend(nullptr, 0, r);
        if (s || (s = viewerLineEnd(scan)) != 0) return s;
    }
}

StatusCode echoFailure(StatusCode status, const ViewerCollected& tag) {
    return viewerIssue(status, {insText(tag.text, tag.length)});
}

}  // namespace

ViewerBlock* viewerNewBlock(HostAllocator* allocator) {
    auto* block = static_cast<ViewerBlock*>(allocator->alloc(allocator, sizeof(ViewerBlock), kAllocZero));
    // Remembered so that the block is released through the allocator it came from, whatever
    // viewerFreeBlock is passed.
    if (block) block->allocator = allocator;
    return block;
}

void viewerRaiseIterations(ViewerBlock* block, int32_t n) {
    // Keeps the highest count: after 3, 5 and 2 the block holds 5.
    if (block && block->iterations < n) block->iterations = n;
}

void viewerFreeBlock(ViewerBlock* block, HostAllocator* allocator) {
    if (!block) return;
    HostAllocator* a = block->allocator ? block->allocator : allocator;
    for (ViewerItem* item = block->first; item;) {
        // Read before the item is freed below.
        ViewerItem* next = item->next;
        switch (item->kind) {
        case kItemText:
        case kItemEcho:
            // The allocator is given the size back, so an item's length must stay the length that
            // was allocated.
            if (item->text.text) a->free(a, item->text.text, item->text.length, 0);
            break;
        case kItemAttribute:
            viewerSelectionFree(&item->attribute.entries, a);
            viewerSelectionFree(&item->attribute.packages, a);
            break;
        case kItemEntryProperty:
        case kItemPackageProperty:
            if (item->property.name) a->free(a, item->property.name, item->property.length, 0);
            viewerSelectionFree(&item->property.selection, a);
            break;
        case kItemTable:
        case kItemRepeat:
            // Recurses once per level of nesting, which kViewerMaxNesting bounds.
            viewerFreeBlock(item->block, a);
            break;
        default:
            break;
        }
        a->free(a, item, sizeof(ViewerItem), 0);
        item = next;
    }
    if (block->dataSet) vxDataSetClose(block->dataSet, 0);
    if (block->table) viewerTableSpecFree(block->table, a);
    a->free(a, block, sizeof(ViewerBlock), 0);
}

StatusCode viewerRecordText(const char* text, int32_t length, void* block) {
    // Empty text adds no item. An echo of length 0, by contrast, would add one.
    if (length <= 0) return 0;
    return recordCopy(kItemText, text, length, static_cast<ViewerBlock*>(block));
}

StatusCode viewerRecordEcho(const char* text, int32_t length, void* block) {
    return recordCopy(kItemEcho, text, length, static_cast<ViewerBlock*>(block));
}

StatusCode viewerRecordLineEnd(ViewerBlock* block) { return appendItem(block, kItemLineEnd, nullptr); }

StatusCode viewerRecordEmptyLine(ViewerBlock* block) { return appendItem(block, kItemEmptyLine, nullptr); }

StatusCode viewerRecordSubstitution(ViewerScan* scan, ViewerSubstitution* sub) {
    ViewerItem* item = nullptr;
    // The substitution's kind is used unchanged as the item's kind, so the kSubst and kItem values
    // must agree; viewerFreeBlock picks what to release by the latter.
    StatusCode s = appendItem(scan->block, sub->kind, &item);
    if (s) return s;
    switch (sub->kind) {
    case kSubstVariable:
        std::memcpy(item->variable.name, sub->variable, 32);
        break;
    case kSubstAttribute:
        item->attribute.code = sub->attribute;
        // The selections move to the item, which frees them with its block; the substitution must
        // not keep them as well.
        viewerSelectionMove(&item->attribute.entries, &sub->entries);
        viewerSelectionMove(&item->attribute.packages, &sub->packages);
        break;
    default:
        item->property.name = sub->property;
        item->property.length = sub->propertyLength;
        // The name now belongs to the item. Clearing it here keeps the release of the substitution
        // from freeing it a second time.
        sub->property = nullptr;
        sub->propertyLength = 0;
        viewerSelectionMove(&item->property.selection,
                            sub->kind == kSubstEntryProperty ? &sub->entries : &sub->packages);
        break;
    }
    return 0;
}

StatusCode viewerEchoNote(const char* text, int32_t length, void*) {
    // Has the shape of an echo callback but needs no context: the text goes out as a message, not
    // into the viewer's output.
    vxMessageIssue(PUB_N_VIEWER_ECHO, {insText(text, length)});
    return 0;
}

void viewerCollectedFree(ViewerRendering* r, ViewerCollected* c) {
    // Freed by capacity, the size allocated, not by the length in use. The reset that follows
    // makes a second call do nothing.
    if (c->text) r->allocator->free(r->allocator, c->text, c->capacity, 0);
    *c = ViewerCollected{};
}

// Gathers text from r->position up to the end character, reading on over as many records as it
// takes. The end character is skipped, not stored. On success the caller must free `out`; on
// failure it comes back empty.
StatusCode viewerCollect(ViewerScan* scan, ViewerCollectUntil until, StatusCode atEnd, ViewerCollected* out) {
    ViewerRendering* r = scan->r;
    *out = ViewerCollected{};
    // Counts inner parentheses; the opening one was consumed before the call. From "a(b)c)" the
    // first ')' lowers the depth from 1 to 0 and the second, met at depth 0, ends the text, giving
    // "a(b)c".
    int32_t depth = 0;
    auto append = [&](const char* data, int32_t length) -> StatusCode {
        if (length <= 0) return 0;
        // Checked before growing, so an unclosed tag cannot take in the rest of a large template.
        if (out->length + length > kViewerMaxTagText) return PUB_E_VIEWER_214;
        if (out->length + length > out->capacity) {
            int32_t grown = out->length + length + 128;
            void* fresh = vxPoolRealloc(r->allocator, out->text, out->capacity, grown, 0);
            if (!fresh) return VX_E_NOMEM;
            out->text = static_cast<char*>(fresh);
            out->capacity = grown;
        }
        std::memcpy(out->text + out->length, data, static_cast<size_t>(length));
        out->length += length;
        return 0;
    };
    StatusCode s = 0;
    for (;;) {
        int32_t i = r->position;
        for (; i < r->recordLength; ++i) {
            char c = r->record[i];
            if (until == ViewerCollectUntil::greaterThan) {
                if (c == '>') break;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && depth-- == 0) {
                break;
            }
        }
        // Must come before the next read, which reuses the record buffer.
        if ((s = append(r->record + r->position, i - r->position)) != 0) break;
        if (i < r->recordLength) {
            // The flush mark moves too, so the tag's own text is not written as output.
            r->position = r->flushMark = i + 1;
            return 0;
        }
        if (r->kind != kViewerKindHtml) {
            // In a text viewer the line break becomes a byte of the collected text, and the output
            // line ends as well. HTML records are joined with nothing between them.
            if ((s = append(&r->newline, 1)) != 0 || (s = viewerLineEnd(scan)) != 0) break;
        }
        s = viewerReadRecord(r);
        // The caller chooses the failure for a template that ends inside its tag.
        if (s == VX_S_END_OF_DATA) s = atEnd;
        if (s) break;
    }
    viewerCollectedFree(r, out);
    return s;
}

StatusCode viewerEcho(ViewerScan* scan) {
    ViewerRendering* r = scan->r;
    ViewerCollected tag{};
    StatusCode s = viewerCollect(scan, ViewerCollectUntil::greaterThan, PUB_E_VIEWER_231, &tag);
    if (s) return s;
    const char* t = tag.text;
    int32_t begin = 0, end = tag.length;
    while (begin < end && viewerIsSpace(t[begin])) ++begin;
    while (end > begin && viewerIsSpace(t[end - 1])) --end;
    int32_t i = begin;
    // Accepts TEXT in any case, with white space allowed before and after the '='. The length test
    // comes first, so a shorter tag is never read past its end.
    bool ok = end - i >= 4 && viewerFold(t[i]) == 'T' && viewerFold(t[i + 1]) == 'E' &&
              viewerFold(t[i + 2]) == 'X' && viewerFold(t[i + 3]) == 'T';
    if (ok) {
        i += 4;
        while (i < end && viewerIsSpace(t[i])) ++i;
        ok = i < end && t[i] == '=';
        ++i;
    }
    if (!ok) {
        s = echoFailure(PUB_E_VIEWER_232_ISSUED, tag);
        viewerCollectedFree(r, &tag);
        return s;
    }
    while (i < end && viewerIsSpace(t[i])) ++i;
    int32_t vFrom = i, vTo = end;
    if (i < end && (t[i] == '\'' || t[i] == '"')) {
        // The value ends at the next quote of the same sort, so the other sort may stand inside
        // it. That quote must also be the last byte of the trimmed tag.
        const void* close = std::memchr(t + i + 1, t[i], static_cast<size_t>(end - i - 1));
        if (!close) s = PUB_E_VIEWER_240_ISSUED;
        else if (static_cast<const char*>(close) + 1 != t + end) s = PUB_E_VIEWER_239_ISSUED;
        vFrom = i + 1;
        vTo = close ? static_cast<int32_t>(static_cast<const char*>(close) - t) : end;
    } else {
        // Without quotes the value is one word: TEXT=a b fails, while TEXT='a b' gives "a b".
        for (int32_t k = i; k < end; ++k)
            if (viewerIsSpace(t[k])) s = PUB_E_VIEWER_239_ISSUED;   // more than one word
    }
    if (s) {
        // Reported before the decoding below, which changes the buffer, so the message shows the
        // tag as it was written.
        s = echoFailure(s, tag);
        viewerCollectedFree(r, &tag);
        return s;
    }
    // &LT; and &GT; become < and >; any other '&' keeps the rest of the value as it stands.
    char* v = tag.text + vFrom;
    // Decoding works in place: four bytes become one, so the write index n never passes the read
    // index k.
    int32_t n = 0, k = 0, length = vTo - vFrom;
    while (k < length) {
        // The match is on upper case. "a&LT;b" becomes "a<b"; the bound on k makes sure that three
        // bytes follow the '&'.
        if (v[k] == '&' && k + 3 < length + 0 && (std::memcmp(v + k + 1, "LT;", 3) == 0 || std::memcmp(v + k + 1, "GT;", 3) == 0)) {
            v[n++] = v[k + 1] == 'L' ? '<' : '>';
            k += 4;
        } else if (v[k] == '&') {
            // Copies the rest in one go, so "&LT;&x&GT;" gives "<&x&GT;" with its last part
            // undecoded.
            std::memmove(v + n, v + k, static_cast<size_t>(length - k));
            n += length - k;
            break;
        } else {
            v[n++] = v[k++];
        }
    }
    // An empty value is echoed as one blank, so the callback does not get a length of 0.
    s = n == 0 ? scan->echo(" ", 1, scan->echoContext) : scan->echo(v, n, scan->echoContext);
    // Only after the echo, since v points into the tag's buffer.
    viewerCollectedFree(r, &tag);
    return s;
}

namespace {

// One scan of a block: the tag match in progress, carried across records. Each step takes the
// byte at `i`, moves `i` on past what it consumed and may end the block (`ended`).
struct BlockScanner {
    ViewerScan* scan;
    ViewerRendering* r;
    const char* closing;
    int32_t closingLength;
    State state = State::text;
    // `p` counts the bytes of the tag matched so far. `tagStart` is the index of its '<' in the
    // current record, or -1 if the tag began in an earlier one. `hyphens` serves the end of a
    // comment.
    int32_t p = 0, tagStart = -1, hyphens = 0;
    // White space was seen after a complete closing name, so the name can no longer run on.
    bool sawSpace = false;
    bool ended = false;

    explicit BlockScanner(ViewerScan* s)
        : scan(s), r(s->r), closing(s->closingTag), closingLength(s->closingTagLength) {}

    // Writes the text before the tag at hand and drops the tag's held bytes.
    StatusCode textBeforeTag(int32_t position) {
        // With tagStart at -1 the text before the tag was already written when its record ended.
        StatusCode w = tagStart >= 0 ? viewerWriteRange(scan, r->flushMark, tagStart) : 0;
        r->heldLength = 0;
        r->position = r->flushMark = position;
        return w;
    }
    StatusCode mismatch() {
        // The failing byte is not consumed, so it is looked at again as text: in "<<QELECHO" the
        // second '<' starts a new match. Bytes of the tag in this record are still behind the
        // flush mark and go out with the text around them.
        state = State::text;
        return releaseHeld(scan);
    }
    bool matchName(const char* name, int32_t length, char c) {
        if (p < length && viewerFold(c) == static_cast<uint8_t>(name[p])) {
            ++p;
            return true;
        }
        return false;
    }
    // The name of a tag goes on at `c`, or the match fails and its bytes are text.
    StatusCode nameOrMismatch(const char* name, int32_t length, char c, int32_t& i) {
        if (matchName(name, length, c)) {
            ++i;
            return 0;
        }
        return mismatch();
    }
    // A tag whose name is complete was handled from `position` on: scanning goes on after it.
    StatusCode afterTag(StatusCode s, int32_t& i) {
        if (s) return s;
        // The handler may have read further records, so the old index no longer means anything.
        i = r->position;
        state = State::text;
        return 0;
    }

    StatusCode text(int32_t& i);
    StatusCode afterDollar(int32_t& i, char c);
    StatusCode afterLt(int32_t& i, char c);
    StatusCode comment(int32_t& i, char c);
    StatusCode qel(int32_t& i, char c);
    StatusCode attributeTag(int32_t& i, char c);
    StatusCode repeatTag(int32_t& i, char c);
    StatusCode closingTag(int32_t& i, char c);
    StatusCode step(int32_t& i);
    StatusCode endOfTextLine(bool* rescan);
    StatusCode endOfHtmlRecord();
};

StatusCode BlockScanner::text(int32_t& i) {
    const char* rec = r->record;
    const int32_t len = r->recordLength;
    int32_t k = i;
    while (k < len && rec[k] != '$' && rec[k] != '<') ++k;
    if (k == len) {
        i = len;
    } else if (rec[k] == '$') {
        if (StatusCode s = viewerWriteRange(scan, r->flushMark, k)) return s;
        // The '$' is left out of the range to be written; afterDollar either drops it for a
        // substitution or writes it itself. That way an HTML record may end right after it.
        r->flushMark = i = k + 1;
        state = State::afterDollar;
    } else {
        // Nothing is written yet: the text before the '<' stays unflushed until the match succeeds
        // or the record ends.
        tagStart = k;
        p = 1;
        state = State::afterLt;
        i = k + 1;
    }
    return 0;
}

StatusCode BlockScanner::afterDollar(int32_t& i, char c) {
    state = State::text;
    // The byte is not consumed, so in "$$(" the first '$' is written and the second starts a
    // substitution.
    if (c != '(') return scan->write("$", 1, scan->writeContext);
    // viewerSubstitute takes up the template after the '(' and leaves r->position where scanning
    // goes on.
    r->position = r->flushMark = i + 1;
    if (StatusCode s = viewerSubstitute(scan)) return s;
    i = r->position;
    return 0;
}

StatusCode BlockScanner::afterLt(int32_t& i, char c) {
    if (c == '!') {
        state = State::commentOpen;
    } else if (viewerFold(c) == static_cast<uint8_t>(closing[1])) {
        state = State::closingTag;
        sawSpace = false;
    } else if (viewerFold(c) == 'Q') {
        state = State::qel;
    } else {
        return mismatch();
    }
    // The '<' and this byte are matched; the next one is compared at index 2.
    p = 2;
    ++i;
    return 0;
}

// "<!--" opens a comment; after two hyphens it ends at the next '>'.
StatusCode BlockScanner::comment(int32_t& i, char c) {
    if (state == State::commentOpen) {
        if (c != kViewerCommentOpen[p]) return mismatch();
        ++i;
        if (++p == 4) {
            // A comment is passed through as text, so its opening is released if part of it was
            // held. Inside it neither '$' nor '<' has a meaning, and tags there are copied
            // unchanged.
            if (StatusCode s = releaseHeld(scan)) return s;
            state = State::comment;
            hyphens = 0;
        }
        return 0;
    }
    ++i;
    // The count stays at 2 once reached, so "<!-- a -- b>" ends at its '>'. The opening's own
    // hyphens do not count, so "<!-->" leaves the comment open.
    if (hyphens < 2) hyphens = c == '-' ? hyphens + 1 : 0;
    else if (c == '>') state = State::text;
    return 0;
}

StatusCode BlockScanner::qel(int32_t& i, char c) {
    if (p < 4) return nameOrMismatch(kQel, 4, c, i);
    // The fifth byte tells the three tags apart; with another letter, as in "<QELX", the bytes are
    // text.
    switch (viewerFold(c)) {
    case 'T': state = State::tableTag; break;
    case 'R': state = State::repeatTag; break;
    case 'E': state = State::echoTag; break;
    default: return mismatch();
    }
    p = 5;
    ++i;
    return 0;
}

// QELTABLE and QELECHO: the name, then white space before their attributes.
StatusCode BlockScanner::attributeTag(int32_t& i, char c) {
    const bool table = state == State::tableTag;
    const int32_t nameLength = table ? 9 : 8;
    if (p < nameLength) return nameOrMismatch(table ? kTableTag : kEchoTag, nameLength, c, i);
    if (viewerIsSpace(c)) {
        // The text before the tag has to be written first, or the output of the table or echo
        // would come ahead of it.
        StatusCode s = textBeforeTag(i + 1);
        if (s == 0) s = table ? startTable(scan) : viewerEcho(scan);
        return afterTag(s, i);
    }
    // A name that runs on, as in "<QELTABLES", is text. A '>' straight after the name is a
    // failure, since both tags need attributes.
    if (c != '>') return mismatch();
    if (!table) return PUB_E_VIEWER_237;
    vxStatusCauseSet(PUB_E_VIEWER_222 | 0x40000000u);
    return PUB_E_VIEWER_238_CHAINED;
}

StatusCode BlockScanner::repeatTag(int32_t& i, char c) {
    // The '>' is part of the name compared, so "<QELREPEAT >" does not match and stays text.
    if (!matchName(kRepeatTag, 11, c)) return mismatch();
    ++i;
    if (p < 11) return 0;
    StatusCode s = textBeforeTag(i);
    if (s == 0) s = recordBody(scan, false, nullptr);
    return afterTag(s, i);
}

StatusCode BlockScanner::closingTag(int32_t& i, char c) {
    if (p < closingLength) return nameOrMismatch(closing, closingLength, c, i);
    if (viewerIsSpace(c)) {
        sawSpace = true;
        ++i;
        return 0;
    }
    if (c == '>') {
        ended = true;
        // Leaves the position after the '>', where the enclosing scan goes on.
        return textBeforeTag(i + 1);
    }
    if (!sawSpace) return mismatch();   // the name runs on: text
    // After white space the tag can no longer be a longer name, so another byte here is a failure
    // instead of text.
    return viewerIssue(PUB_E_VIEWER_247_ISSUED, {insText(closing, closingLength)});
}

StatusCode BlockScanner::step(int32_t& i) {
    const char c = r->record[i];
    switch (state) {
    case State::text: return text(i);
    case State::afterDollar: return afterDollar(i, c);
    case State::afterLt: return afterLt(i, c);
    case State::commentOpen:
    case State::comment: return comment(i, c);
    case State::qel: return qel(i, c);
    case State::tableTag:
    case State::echoTag: return attributeTag(i, c);
    case State::repeatTag: return repeatTag(i, c);
    case State::closingTag: return closingTag(i, c);
    }
    return 0;
}

// The end of a line of a text viewer. A line end is white space after a complete tag name;
// inside a name it ends the match, and the bytes stay text of this line. `rescan`: a tag was
// handled and scanning goes on where its text ended.
StatusCode BlockScanner::endOfTextLine(bool* rescan) {
    const int32_t len = r->recordLength;
    StatusCode s = 0;
    if ((state == State::tableTag && p == 9) || (state == State::echoTag && p == 8)) {
        // With the position at the line's end, the handler's reading starts with the line break
        // and goes on to the next record.
        r->position = len;
        if ((s = textBeforeTag(len)) != 0) return s;
        if ((s = state == State::tableTag ? startTable(scan) : viewerEcho(scan)) != 0) return s;
        state = State::text;
        *rescan = true;
        return 0;
    }
    if (state == State::closingTag && p >= closingLength) {
        // The text before the tag is written now, and tagStart is cleared because its index is
        // meaningless in the next record. The state stays closingTag, so the '>' may stand on a
        // later line.
        if ((s = textBeforeTag(len)) != 0) return s;
        sawSpace = true;
        tagStart = -1;
    } else {
        // A substitution cannot continue on the next line, so a '$' at the line's end is text.
        if (state == State::afterDollar && (s = scan->write("$", 1, scan->writeContext)) != 0) return s;
        // An open comment is not reset here and goes on over the following lines.
        if (inTag(state) || state == State::afterDollar) state = State::text;
        if ((s = viewerWriteRange(scan, r->flushMark, len)) != 0) return s;
    }
    r->flushMark = r->position = len;
    return viewerLineEnd(scan);
}

// The end of a record of an HTML viewer: a tag match in progress holds its bytes for the next.
StatusCode BlockScanner::endOfHtmlRecord() {
    const int32_t len = r->recordLength;
    StatusCode s = 0;
    if (inTag(state)) {
        if (tagStart >= 0 && (s = viewerWriteRange(scan, r->flushMark, tagStart)) != 0) return s;
        // A tag from an earlier record fills this one from its first byte. With "<QELTA" and then
        // "BLE ", the first record holds 6 bytes and the second goes on matching at p = 6.
        int32_t from = tagStart >= 0 ? tagStart : 0;
        // Must be done before the next read, which overwrites the record.
        if ((s = viewerHold(r, r->record + from, len - from)) != 0) return s;
        tagStart = -1;
    } else if ((s = viewerWriteRange(scan, r->flushMark, len)) != 0) {
        return s;
    }
    r->flushMark = r->position = len;
    return 0;
}

}  // namespace

StatusCode viewerScanBlock(ViewerScan* scan) {
    // Made once per block, so a match in progress lasts over the records read below.
    BlockScanner b(scan);
    const bool textViewer = scan->r->kind != kViewerKindHtml;
    for (;;) {
        // The record length is looked up again on each pass because a step may have read further
        // records.
        for (int32_t i = scan->r->position; i < scan->r->recordLength;) {
            if (StatusCode s = b.step(i)) return s;
            // The rest of the record is left unread for the caller, from r->position on.
            if (b.ended) return 0;
        }
        bool rescan = false;
        StatusCode s = textViewer ? b.endOfTextLine(&rescan) : b.endOfHtmlRecord();
        if (s) return s;
        // The tag's handler has already moved to the right record and position; reading another
        // here would lose text.
        if (rescan) continue;
        if ((s = nextRecord(scan, b.state == State::closingTag)) != 0) return s;
    }
}

StatusCode viewerWriteRange(ViewerScan* scan, int32_t from, int32_t to) {
    if (to <= from) return 0;
    return scan->write(scan->r->record + from, to - from, scan->writeContext);
}

StatusCode viewerHold(ViewerRendering* r, const char* data, int32_t length) {
    if (length <= 0) return 0;
    if (r->heldLength + length > r->heldCapacity) {
        int32_t grown = r->heldLength + length + 64;
        // The result goes to a separate pointer, so r->held is not lost when the memory runs out.
        void* fresh = vxPoolRealloc(r->allocator, r->held, r->heldCapacity, grown, 0);
        if (!fresh) return VX_E_NOMEM;
        r->held = static_cast<char*>(fresh);
        r->heldCapacity = grown;
    }
    // Appended to what is held already, since a tag may stretch over more than two records.
    std::memcpy(r->held + r->heldLength, data, static_cast<size_t>(length));
    r->heldLength += length;
    return 0;
}

