// The viewer template engine: renders a viewer of a publish package from an HTML or text
// template, replacing the engine's tags (insert blocks, substitutions, tables, repeats,
// echoes) with values of the package, and writes the result through the caller's callbacks.
#pragma once
#include <cstdint>
#include <initializer_list>
#include "common/host_service_types.h"
#include "viewer/viewer_records.h"
#include "common/status.h"

struct ViewerBlock;
struct ViewerSubstitution;
struct ViewerScan;

using ViewerOpenFn = StatusCode (*)(void* output);
using ViewerWriteFn = StatusCode (*)(const char* text, int32_t length, void* context);
using ViewerCloseFn = StatusCode (*)(void* output);
using ViewerSubstituteFn = StatusCode (*)(ViewerScan* scan, ViewerSubstitution* substitution);

// The caller's output context, shared by the three output callbacks.
struct ViewerOutput {
    HostSession* session;
    char fileref[8];        // blank-padded fileref of the output file (filled by the open callback)
    HostFile* file;         // the open output file; null when closed
    int32_t recordLength;   // 256 (HTML) or 80 (text), then what the host reports
    int32_t kind;           // ViewerKind
    const char* target;     // requested output file: a path or a fileref name; null: a temporary file
    int32_t targetLength;
    int32_t targetForm;     // 1 physical path, 2 fileref name
};

// The state every scan of one rendering shares: the template, the current record and the scan
// position in it, the line buffer of a text viewer, the reference list and held-back tag bytes.
struct ViewerRendering {
    HostSession* session;
    PublishPackage* package;
    HostAllocator* allocator;
    int32_t kind;                // ViewerKind
    HostFile* file;              // the open template
    char* record;                // the current template record (a buffer of readLength bytes)
    int32_t recordLength;
    int32_t readLength;
    int32_t position;            // scan position in record
    int32_t flushMark;           // first byte of record not yet written
    bool ended;                  // the template has no further record
    ViewerWriteFn callerWrite;
    void* callerContext;
    // text viewers: one output record per template line
    char* line;
    int32_t lineCapacity;
    int32_t lineLength;
    int32_t lineStarted;
    // references collected for the caller (REFERENCE substitutions write names instead)
    bool collectReferences;
    PublishEntry** references;
    int32_t referenceCount;
    int32_t referenceCapacity;
    // bytes of a tag that began in an earlier record, kept as they were read
    char* held;
    int32_t heldLength;
    int32_t heldCapacity;
    int32_t heldPrefix;          // text viewer: text of the line before a tag held with it
    char newline;
    // where the scan is, for messages: the template's name and the line the record starts on
    const char* templateName;
    int32_t templateNameLength;
    int32_t depth;               // table and repeat blocks open around the scan position
    int64_t recordLine;
    int64_t recordsRead;
};

// Deepest nesting of QELTABLE and QELREPEAT blocks a template may have: the scanner, the runs
// and the release of recorded blocks recurse once per level.
constexpr int32_t kViewerMaxNesting = 100;

// A scan of one block: the insert block's own, and one for each table or repeat body while it
// is recorded.
struct ViewerScan {
    ViewerRendering* r;
    ViewerScan* parent;          // the enclosing scan while a nested block is recorded
    void* writeContext;
    ViewerWriteFn write;         // where text goes: caller, line buffer, or the block recorder
    ViewerSubstituteFn substitute;
    ViewerWriteFn echo;
    void* echoContext;
    const char* closingTag;      // ends the block ("</QELINSERT", "</QELTABLE", "</QELREPEAT")
    int32_t closingTagLength;
    int32_t reserved;
    ViewerBlock* block;          // receives recorded items
};

StatusCode pubRenderViewer(HostSession* session, const char* templateFileref, PublishPackage* package, void* output,
                        ViewerOpenFn open, ViewerWriteFn write, ViewerCloseFn close,
                        PublishEntry*** referencesOut, int32_t* referenceCountOut, HostAllocator* allocator,
                        int32_t kind);

// Output callbacks over a ViewerOutput (the write callback is the transport's own).
StatusCode pubViewerOutputOpen(void* output);
StatusCode pubViewerOutputClose(void* output);

// Text viewers: collect a line's output, then write it as one record.
StatusCode viewerLineAppend(const char* text, int32_t length, void* rendering);
StatusCode viewerFlushLine(ViewerRendering* r);

// Reads the next template record into r->record; 0, VX_S_END_OF_DATA at the end (r->ended),
// or a failure. Position and flush mark return to 0.
StatusCode viewerReadRecord(ViewerRendering* r);
// A template line ended (text viewer): flush the line at the outer level of an insert block,
// record a line end inside a recorded block.
StatusCode viewerLineEnd(ViewerScan* scan);
// Issues the message of a status that carries the "already issued" flag, with its insertions,
// and returns the status.
StatusCode viewerIssue(StatusCode status, std::initializer_list<Insertion> insertions);
// A failure wrapped in a status of its own: the cause is issued first (unless it was already),
// then the wrapper's message with its insertions; returns the wrapper.
StatusCode viewerIssueChained(StatusCode wrapper, StatusCode cause, std::initializer_list<Insertion> insertions);
// The template line the scan position is on (1 for the first).
int64_t viewerLine(const ViewerRendering* r);
// A block opens inside the blocks already open: refused, naming the template and the line, once
// it would nest deeper than kViewerMaxNesting.
StatusCode viewerEnterBlock(ViewerRendering* r);
// Folded byte (host case-fold table).
uint8_t viewerFold(char c);
bool viewerIsSpace(char c);
