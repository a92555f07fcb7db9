// QELTABLE attributes, and running recorded table and repeat blocks.
#include "viewer/viewer_tables.h"
#include <cmath>
#include <cstring>
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"
#include "viewer/viewer_scanner.h"

using namespace pubrec;

namespace {

bool keyIs(const char* key, int32_t length, const char* word) {
    // The length of word is measured here, so callers pass a plain literal and the key itself
    // needs no terminator.
    return pubEqualNoCase(key, length, word, static_cast<int32_t>(std::strlen(word))) != 0;
}

// Issues the message with the key word as its insert and hands back the status of viewerIssue, so
// a caller can report and return in one statement.
StatusCode keyMessage(StatusCode status, const char* key) {
    return viewerIssue(status, {insText(key, static_cast<int64_t>(std::strlen(key)))});
}

// Tables read data sets only: other entries a filter selects are left out.
void keepDataSets(ViewerSelection* s) {
    // Compacts in place: n is the next slot to fill and never passes k. Items A (data set), B
    // (other), C (data set) become A, C with count 2. A result of no data sets is not an error;
    // the table then has no current data set and writes nothing.
    int32_t n = 0;
    for (int32_t k = 0; k < s->count; ++k) {
        auto* e = static_cast<PublishEntry*>(s->items[k]);
        if (entryKind(e) == kEntryKindDataSet) s->items[n++] = e;
    }
    s->count = n;   // the array keeps its capacity, by which it is freed
}

// Reads KEY=VALUE pairs in a loop, then resolves ENTRY and NESTED once the text is used up,
// because the two may come in either order. FIRST, LAST and N go straight into spec. The filter
// and path values are used only inside this call, since the caller frees the text right after it.
StatusCode parseAttributes(ViewerScan* scan, ViewerTableSpec* spec, char* t, int32_t length) {
    ViewerRendering* r = scan->r;
    bool entryGiven = false;
    int64_t entryNumber = 0;
    ViewerValue entryFilter{}, nestedPath{};
    bool nestedNumbered = false;
    int32_t nestedLast = 0;
    PublishPackage* package = r->package;
    int32_t i = 0;
    StatusCode s = 0;
    for (;;) {
        while (i < length && viewerIsSpace(t[i])) ++i;
        if (i >= length) break;
        const void* eq = std::memchr(t + i, '=', static_cast<size_t>(length - i));
        // Leftover text without "=" is an error whose code depends on what came before: "ENTRY=1
        // abc" gives 205, while "abc" alone gives 222 because no entry was named.
        if (!eq) return entryGiven ? PUB_E_VIEWER_205 : PUB_E_VIEWER_222;
        int32_t e = static_cast<int32_t>(static_cast<const char*>(eq) - t);
        // The key is whatever stands before "=", less its trailing white space, so "FIRST = 5"
        // yields FIRST. A stray word joins the key: "x FIRST=5" yields "x FIRST", which is refused
        // below.
        int32_t kb = i, ke = e;
        while (ke > kb && viewerIsSpace(t[ke - 1])) --ke;
        const char* key = t + kb;
        int32_t keyLength = ke - kb;
        i = e + 1;
        while (i < length && viewerIsSpace(t[i])) ++i;
        ViewerValue v{};
        // Unknown keys are refused before their value is read, so they report 202 rather than a
        // value error. The last branch below relies on this check: only FIRST, LAST and N can
        // reach it. A new key has to be added in both places.
        if (!(keyIs(key, keyLength, "ENTRY") || keyIs(key, keyLength, "FIRST") || keyIs(key, keyLength, "LAST") ||
              keyIs(key, keyLength, "N") || keyIs(key, keyLength, "NESTED")))
            return PUB_E_VIEWER_202;
        if ((s = viewerReadValue(t, length, &i, ">", &v)) != 0) return s;
        int64_t n = 0;
        if (keyIs(key, keyLength, "ENTRY")) {
            entryGiven = true;
            entryFilter = ViewerValue{};
            // A quoted value that starts with "(" is a filter; anything else must be an integer of
            // at least 1. The filter was cleared just above, so with ENTRY given twice the later
            // form wins.
            if (v.quoted && v.length > 0 && v.text[0] == '(') {
                entryFilter = v;
            } else {
                if (!viewerReadInteger(v.text, v.length, &entryNumber)) return PUB_E_VIEWER_203;
                if (entryNumber < 1) return PUB_E_VIEWER_224;
            }
        } else if (keyIs(key, keyLength, "NESTED")) {
            // A quoted "(" or "*" value is kept as a path and resolved after the loop. A number or
            // a dotted path such as 2.1 is resolved at once and moves package, so a second numeric
            // NESTED counts within the package the first one reached.
            if (v.quoted && v.length > 0 && (v.text[0] == '(' || v.text[0] == '*')) {
                nestedPath = v;
            } else {
                nestedPath = ViewerValue{};
                nestedNumbered = true;
                PublishPackage* base = package;
                if (v.length > 0 && std::memchr(v.text, '.', static_cast<size_t>(v.length))) {
                    s = viewerNestedByPath(base, v.text, v.length, &package, &nestedLast);
                } else if (!viewerReadInteger(v.text, v.length, &n)) {
                    s = PUB_E_VIEWER_212;
                } else {
                    // Kept for the check after the loop, which refuses a filter combined with a
                    // nested number of 1 or more.
                    nestedLast = static_cast<int32_t>(n);
                    s = viewerNestedByNumber(base, nestedLast, &package);
                }
                if (s) return s;
            }
        } else {
            // The word is normalized to one of three literals, so the tests on word[0] below don't
            // depend on the letter case used in the tag, and messages show the standard spelling.
            const char* word = keyIs(key, keyLength, "FIRST") ? "FIRST" : keyIs(key, keyLength, "LAST") ? "LAST" : "N";
            if (!viewerReadInteger(v.text, v.length, &n)) return keyMessage(PUB_E_VIEWER_209_ISSUED, word);
            if (word[0] == 'F') {
                // -1 is the "from the start" value; other negative starts are refused
                if (n < -1) return keyMessage(PUB_E_VIEWER_209_ISSUED, word);
                spec->first = static_cast<int32_t>(n);
            } else if (word[0] == 'L') {
                // LAST and N cancel each other, so the later one counts: "LAST=10 N=3" leaves last
                // -1 and count 3. A value of -1 in both means reading to the end of the data set.
                spec->last = static_cast<int32_t>(n);
                spec->count = -1;
            } else {
                spec->count = static_cast<int32_t>(n);
                spec->last = -1;
            }
        }
    }
    if (!entryGiven) return PUB_E_VIEWER_222;
    bool pathGiven = nestedPath.text && nestedPath.length > 0;
    if (!entryFilter.text) {
        // A path can select in several packages, so it needs a filter; an entry number goes only
        // with a package chosen by number.
        if (pathGiven) return PUB_E_VIEWER_218;
        PublishEntry* e = firstEntry(package);
        // The number counts entries of every kind, starting at 1: ENTRY=3 takes two steps from the
        // first entry. Running off the end gives 213, and landing on an entry that isn't a data
        // set gives 210.
        for (int64_t k = 1; e && k < entryNumber; ++k) e = nextEntry(e);
        if (!e) return PUB_E_VIEWER_213;
        if (entryKind(e) != kEntryKindDataSet) return PUB_E_VIEWER_210;
        if ((s = viewerSelectionSingle(r->allocator, e, &spec->dataSets)) != 0) return s;
        // A numbered entry supplies a single data set, so it asks for one iteration of the block.
        viewerRaiseIterations(scan->block, 1);
        return 0;
    }
    if (!pathGiven) {
        // With a filter, the nested packages must be given as a path; a package picked by number
        // is refused here.
        if (nestedNumbered && nestedLast >= 1) return PUB_E_VIEWER_218;
        s = viewerSelectEntriesHere(r, package, entryFilter.text, entryFilter.length, &spec->dataSets);
    } else {
        s = viewerSelectEntries(r, package, entryFilter.text, entryFilter.length, nestedPath.text, nestedPath.length,
                                &spec->dataSets);
    }
    if (s) return s;
    // The count passed on below must be the one left after this step, otherwise a repeat would be
    // asked to iterate for entries that no table can read.
    keepDataSets(&spec->dataSets);
    viewerRaiseIterations(scan->block, spec->dataSets.count);
    return 0;
}

// The data set at the cursor of a table.
PublishEntry* currentDataSet(ViewerSelection* s) {
    return static_cast<PublishEntry*>(viewerSelectionCurrent(s));
}

// Scratch space shared by the variables of a table run. It belongs to viewerRunTable, and size
// must stay equal to the allocated size, because both growing and freeing pass it to the
// allocator.
struct ValueBuffer {
    char* data = nullptr;
    int32_t size = 0;
};

StatusCode writeVariable(ViewerScan* scan, ViewerBlock* block, ViewerItem* item, ValueBuffer& buffer) {
    ViewerRendering* r = scan->r;
    DataSetHandle* ds = block->dataSet;
    StatusCode s = 0;
    // Number 0 means not looked up yet. The first row finds the variable by its blank-padded name
    // and prepares it; later rows reuse the number. It is stored only after both calls succeed,
    // and viewerRunTable sets it back to 0 when the run ends.
    if (item->variable.number == 0) {
        int32_t nameLength = static_cast<int32_t>(pubTrimmedLength(item->variable.name, 32));
        int32_t number = 0;
        if ((s = vxDataSetFindVar(ds, item->variable.name, nameLength, &number, 0)) != 0) return s;
        if ((s = vxDataSetControl(ds, kControlPrepareVars, number, 1)) != 0) return s;
        item->variable.number = number;
    }
    const VariableDescriptor* d = nullptr;
    if ((s = vxVarInfoGet(ds, item->variable.number, &d)) != 0) return s;
    item->variable.descriptor = d;
    // The format width wins over the stored length, with a minimum of 1. A variable of length 8
    // without a format width gets 8, and one with format width 300 makes the 256-byte buffer grow
    // to 301.
    int32_t width = d->formatWidth > 0 ? d->formatWidth : d->length;
    if (width < 1) width = 1;
    if (width + 1 > buffer.size) {
        void* grown = vxPoolRealloc(r->allocator, buffer.data, buffer.size, width + 1, kAllocZero);
        // The old buffer is still recorded in buffer when growing fails, so viewerRunTable can
        // free it.
        if (!grown) return VX_E_NOMEM;
        buffer.data = static_cast<char*>(grown);
        buffer.size = width + 1;
    }
    // A format name or a width alone is enough to take the formatted path, for numeric and
    // character variables alike. Only numerics with neither are converted to text here.
    bool formatted = d->formatNameLength > 0 || d->formatWidth > 0;
    if (!formatted && d->type == kVarNumeric) {
        double value = 0;
        if ((s = vxDataSetGetNum(ds, item->variable.number, &value)) != 0) return s;
        if (!std::isfinite(value)) return viewerWriteText(scan, ".", 1);   // exponent bits all ones: missing
        // Negative zero compares equal to 0 as well, so it is also written without a sign.
        if (value == 0) return viewerWriteText(scan, "0", 1);
        if ((s = vxNumberToText(r->session, kNumberTextStandard, value, buffer.data, width)) != 0) return s;
        int32_t length = 0, start = 0;
        // The number is written from start for length characters, so padding around it doesn't
        // reach the output.
        pubJustify(buffer.data, width, 0, &length, &start);
        return viewerWriteText(scan, buffer.data + start, length);
    }
    if (formatted) s = vxDataSetGetFormatted(ds, item->variable.number, width, buffer.data);
    else s = vxDataSetGetChar(ds, item->variable.number, width, buffer.data);
    if (s) return s;
    return viewerWriteText(scan, buffer.data, static_cast<int32_t>(pubTrimmedLength(buffer.data, width)));
}

// Items shared by table rows and repeat iterations.
StatusCode runCommonItem(ViewerScan* scan, ViewerItem* item) {
    switch (item->kind) {
    case kItemText:
        return viewerWriteText(scan, item->text.text, item->text.length);
    case kItemEcho:
        return scan->echo(item->text.text, item->text.length, scan->echoContext);
    case kItemLineEnd:
        return viewerFlushLine(scan->r);
    case kItemEmptyLine:
        return viewerWriteText(scan, " ", 1);
    default:
        return 0;
    }
}

// Clamps the stored length to 0..32, because viewerRunTable copies that many bytes into the
// 32-byte name of the open block.
int32_t memberLength(const PublishEntry* e) {
    int32_t n = e->dataset.member.nameLength;
    return n < 0 ? 0 : (n > 32 ? 32 : n);
}

}  // namespace

void viewerTableSpecFree(ViewerTableSpec* spec, HostAllocator* allocator) {
    if (!spec) return;
    // The sizes given back must match the allocations: tagLength counts the added ">", and spec
    // itself must come from this allocator with exactly sizeof(ViewerTableSpec) bytes.
    if (spec->tag) allocator->free(allocator, spec->tag, spec->tagLength, 0);
    viewerSelectionFree(&spec->dataSets, allocator);
    allocator->free(allocator, spec, sizeof(ViewerTableSpec), 0);
}

StatusCode viewerTableAttributes(ViewerScan* scan, ViewerTableSpec* spec) {
    ViewerRendering* r = scan->r;
    ViewerCollected text{};
    StatusCode s = viewerCollect(scan, ViewerCollectUntil::greaterThan, PUB_E_VIEWER_216_ISSUED, &text);
    // This status still needs its message, which names the closing tag; other failures of the
    // collecting step are returned as they are.
    if (s == PUB_E_VIEWER_216_ISSUED) viewerIssue(s, {insText(scan->closingTag, scan->closingTagLength)});
    if (s) return s;
    // the tag text, ">" included, for messages
    if ((s = pubAllocInto(r->allocator, &spec->tag, text.length + 1, 0)) != 0) {
        viewerCollectedFree(r, &text);
        return s;
    }
    if (text.length > 0) std::memcpy(spec->tag, text.text, static_cast<size_t>(text.length));
    spec->tag[text.length] = '>';
    // Set before parsing, so the tag can be quoted in the message below and freed with its right
    // size even when an attribute is refused.
    spec->tagLength = text.length + 1;
    s = parseAttributes(scan, spec, text.text, text.length);
    viewerCollectedFree(r, &text);
    if (s) return viewerIssueChained(PUB_E_VIEWER_235_ISSUED_CHAINED, s, {insText(spec->tag, spec->tagLength)});
    return 0;
}

namespace {

// Opens the table's data set with the entry's options; a warning is shown and passes.
StatusCode openTableDataSet(ViewerBlock* block, PublishEntry* e, DataSetOpenBlock& open, std::string_view name) {
    StatusCode s = 0;
    // Options are applied to the open block before the data set is opened. Positive outcomes split
    // in two: a warning is issued and processing goes on, while a failure ends the call.
    if (e->dataset.options && e->dataset.optionsLength > 0) {
        s = vxDataSetApplyOptions(kOptionsForRead, e->dataset.options, &open, 1);
        if (!statusFailed(s) && s) vxStatusIssue(0, s);
        if (statusFailed(s)) return s;
    }
    s = vxDataSetOpen(&block->dataSet, &open);
    if (!statusFailed(s) && s) vxStatusIssue(0, s);
    if (!statusFailed(s)) return 0;
    // Cleared so that the caller's cleanup doesn't close a data set that did not open.
    block->dataSet = nullptr;
    return viewerIssueChained(PUB_E_VIEWER_229_ISSUED, s, {insText(name.data(), static_cast<int64_t>(name.size()))});
}

// The table body's items for the observation just read.
StatusCode runTableRow(ViewerScan* scan, ViewerBlock* block, ValueBuffer& buffer) {
    StatusCode s = 0;
    // The first failing item ends the row, and its status ends the table. Selections are written
    // at their current cursor and not advanced here, so successive rows show the same entry or
    // package values; a nested table or repeat runs in full for each row.
    for (ViewerItem* item = block->first; item && !s; item = item->next) {
        switch (item->kind) {
        case kItemAttribute:
            s = viewerWriteAttribute(scan, item->attribute.code, &item->attribute.entries,
                                     &item->attribute.packages, ViewerAbstractRule::asIs);
            break;
        case kItemEntryProperty:
        case kItemPackageProperty:
            s = viewerWriteProperty(scan, item->kind == kItemEntryProperty, item->property.name,
                                    item->property.length, &item->property.selection);
            break;
        case kItemVariable:
            s = writeVariable(scan, block, item, buffer);
            break;
        case kItemTable:
            s = viewerRunTable(scan, item->block);
            break;
        case kItemRepeat:
            s = viewerRunRepeat(scan, item->block);
            break;
        default:
            s = runCommonItem(scan, item);
            break;
        }
    }
    return s;
}

}  // namespace

StatusCode viewerRunTable(ViewerScan* scan, ViewerBlock* block) {
    ViewerRendering* r = scan->r;
    ViewerTableSpec* spec = block->table;
    PublishEntry* e = spec ? currentDataSet(&spec->dataSets) : nullptr;
    // No spec or no data set at the cursor means nothing to write, which is not an error. In a
    // repeat this lets a table with fewer data sets than the block has iterations drop out
    // quietly.
    if (!e) return 0;

    DataSetOpenBlock open{};
    std::memcpy(open.library, e->dataset.member.libref, 8);
    open.nameLength = static_cast<uint16_t>(memberLength(e));
    // The blanks go in first, so the copied name stays padded to its full 32 bytes.
    std::memset(open.name, ' ', 32);
    std::memcpy(open.name, e->dataset.member.name, static_cast<size_t>(open.nameLength));
    open.mode = kDataSetModeRead;
    open.firstObservation = spec->first == -1 ? 0 : spec->first;
    open.observationLimit = -1;
    open.one = 1;
    open.session = r->session;
    // Room for a libref of 8, the dot and a name of 32, 41 characters in total. The joined name
    // serves the messages for open and run failures.
    char dataSetName[48];
    int32_t librefLength = static_cast<int32_t>(pubTrimmedLength(open.library, 8));
    int32_t dataSetNameLength = pubJoinTexts(dataSetName, -static_cast<int32_t>(sizeof dataSetName), '.',
                                             {PubTextPiece(open.library, librefLength), PubTextPiece(open.name, open.nameLength)});

    ValueBuffer buffer;
    // From here on a failure is only recorded in s, and the steps that follow test it, so control
    // still reaches the cleanup at the end.
    StatusCode s = openTableDataSet(block, e, open, {dataSetName, static_cast<size_t>(dataSetNameLength)});
    int32_t variables = 0;
    int64_t logical = 0;
    if (!s) s = vxDataSetAttr(block->dataSet, kAttrObservationCount, &block->observations);
    if (!s) s = vxDataSetAttr(block->dataSet, kAttrLogicalCount, &logical);
    if (!s) s = vxDataSetVarCount(block->dataSet, &variables);

    // Both 0 (not given) and -1 mean the first observation, which is numbered 1 here.
    int64_t first = spec->first <= 0 ? 1 : spec->first;
    int64_t last = block->observations;
    if (!s && spec->last >= 0) {
        // A LAST beyond the data is refused, not cut: LAST=50 on 40 observations gives 211. A LAST
        // below FIRST passes, and the loop then reads no rows.
        if (spec->last > block->observations) s = keyMessage(PUB_E_VIEWER_211_ISSUED, "LAST");
        else last = spec->last;
    } else if (!s && spec->count >= 0) {
        // With FIRST=5 and N=3 the last observation is 5 - 1 + 3 = 7. With 40 observations,
        // FIRST=38 and N=5 would need 42 and is refused.
        last = first - 1 + spec->count;
        if (last > block->observations) s = keyMessage(PUB_E_VIEWER_211_ISSUED, "N");
    }
    block->lastObservation = last;
    if (!s && (s = pubAllocInto(r->allocator, &buffer.data, 256, kAllocZero)) == 0) buffer.size = 256;

    DataSetHandle* ds = block->dataSet;
    for (int64_t obs = first; !s && obs <= last; ++obs) {
        // Reading is started just once, before the first row, so an empty range doesn't start it
        // at all.
        if (obs == first && (s = vxDataSetStartRead(ds)) != 0) break;
        StatusCode rs = ds->read(ds, kReadNext, kReadFlagSequential);
        // A nonzero status or a pending finish flag has to go through vxDataIoFinish first; the
        // tests below work on the status it returns.
        if (rs != 0 || (ds->ioFlags & kIoFinishPending)) rs = vxDataIoFinish(ds, rs);
        // Running out of data early simply ends the table with status 0; the counter obs is only
        // an upper limit on the reads.
        if (statusMasked(rs) == VX_S_END_OF_DATA) break;
        if (statusFailed(rs)) {
            s = rs;
            break;
        }
        s = runTableRow(scan, block, buffer);
    }

    // Reached on success and failure alike. The handle is cleared too, because the same block can
    // run again for another data set of the selection.
    if (block->dataSet) vxDataSetClose(block->dataSet, 0);
    block->dataSet = nullptr;
    for (ViewerItem* item = block->first; item; item = item->next)
        if (item->kind == kItemVariable) {
            item->variable.number = 0;   // the next run looks the variables up in its own data set
            item->variable.descriptor = nullptr;
        }
    if (buffer.data) r->allocator->free(r->allocator, buffer.data, buffer.size, 0);
    if (s) {
        // Wraps the cause in a message naming the data set; the one after it quotes the tag, so
        // the user can find the table in the template.
        s = viewerIssueChained(PUB_E_VIEWER_228_ISSUED_CHAINED, s, {insText(dataSetName, dataSetNameLength)});
        vxMessageIssue(PUB_M_VIEWER_233, {insText(spec->tag, spec->tagLength)});
    }
    return s;
}

// Runs the recorded items once per iteration, moving selection cursors on after use, so iteration
// n shows the nth entry, package or table data set. The first failure stops both loops.
StatusCode viewerRunRepeat(ViewerScan* scan, ViewerBlock* block) {
    StatusCode s = 0;
    for (int32_t n = 0; n < block->iterations && !s; ++n) {
        for (ViewerItem* item = block->first; item && !s; item = item->next) {
            switch (item->kind) {
            case kItemAttribute: {
                int32_t code = item->attribute.code;
                // Abstract, package description and package UUID take their value from packages,
                // the other codes from entries. This picks the cursor that is tested and advanced;
                // with an exhausted one the item is skipped while the rest of the iteration goes
                // on.
                bool ofPackage = code == kAttrAbstract || code == kAttrPackageDescription || code == kAttrPackageUuid;
                ViewerSelection* cursor = ofPackage ? &item->attribute.packages : &item->attribute.entries;
                if (!viewerSelectionCurrent(cursor)) break;
                s = viewerWriteAttribute(scan, code, &item->attribute.entries, &item->attribute.packages,
                                         ViewerAbstractRule::descriptionWhenEmpty);
                viewerSelectionAdvance(cursor);
                break;
            }
            case kItemEntryProperty:
                s = viewerWriteProperty(scan, true, item->property.name, item->property.length,
                                        &item->property.selection);
                viewerSelectionAdvance(&item->property.selection);
                break;
            case kItemPackageProperty:
                s = viewerWriteProperty(scan, false, item->property.name, item->property.length,
                                        &item->property.selection);
                if (viewerSelectionCurrent(&item->property.selection)) ++item->property.selection.index;
                break;
            case kItemVariable:
                // A variable needs an open data set, which only a table row has, so directly
                // inside a repeat it is an error.
                s = PUB_E_VIEWER_207;
                break;
            case kItemTable:
                s = viewerRunTable(scan, item->block);
                if (item->block->table) {
                    // viewerRunTable reads the data set at the cursor without moving it, so the
                    // step to the next one is made here. A table with three data sets thus shows
                    // one per iteration.
                    ViewerSelection* c = &item->block->table->dataSets;
                    if (currentDataSet(c)) viewerSelectionAdvance(c);
                }
                break;
            case kItemRepeat:
                s = viewerRunRepeat(scan, item->block);
                break;
            default:
                s = runCommonItem(scan, item);
                break;
            }
        }
    }
    // Rewinds the table cursors, also after a failure. Without this, a repeat nested in another
    // block would find its tables exhausted on its second run.
    for (ViewerItem* item = block->first; item; item = item->next)
        if (item->kind == kItemTable && item->block->table) item->block->table->dataSets.index = 0;
    return s;
}
