// The block scanner: the body of an insert block, and the recorded bodies of the table and
// repeat blocks inside it.
#pragma once
#include <cstdint>
#include "viewer/viewer_tables.h"

// Item kinds.
constexpr int32_t kItemText = 1;
constexpr int32_t kItemVariable = kSubstVariable;
constexpr int32_t kItemAttribute = kSubstAttribute;
constexpr int32_t kItemTable = 8;
constexpr int32_t kItemRepeat = 0x10;
constexpr int32_t kItemEcho = 0x20;
constexpr int32_t kItemEntryProperty = kSubstEntryProperty;
constexpr int32_t kItemLineEnd = 0x80;
constexpr int32_t kItemEmptyLine = 0x100;
constexpr int32_t kItemPackageProperty = kSubstPackageProperty;

struct ViewerItem {
    int32_t kind;
    int32_t reserved;
    ViewerItem* next;
    union {
        struct { char* text; int32_t length; } text;                    // text, echo
        struct { char name[32]; int32_t number; int32_t reserved; const VariableDescriptor* descriptor; } variable;
        struct { int32_t code; int32_t reserved; ViewerSelection entries; ViewerSelection packages; } attribute;
        struct { char* name; int32_t length; int32_t reserved; ViewerSelection selection; } property;
        ViewerBlock* block;                                              // table, repeat
        uint8_t payload[80];
    };
};
static_assert(sizeof(ViewerItem) == 96);

struct ViewerBlock {
    ViewerItem* first;
    ViewerItem* last;
    ViewerTableSpec* table;      // table blocks only
    HostAllocator* allocator;
    int64_t observations;        // while a table runs
    int64_t lastObservation;
    DataSetHandle* dataSet;      // open while a table runs
    int32_t iterations;          // repeat: largest selection among its direct items
    int32_t reserved;
    int64_t reserved2[2];
};
static_assert(sizeof(ViewerBlock) == 80);

StatusCode viewerScanBlock(ViewerScan* scan);

// Recorders (context: the block).
StatusCode viewerRecordText(const char* text, int32_t length, void* block);
StatusCode viewerRecordEcho(const char* text, int32_t length, void* block);
StatusCode viewerRecordLineEnd(ViewerBlock* block);
StatusCode viewerRecordEmptyLine(ViewerBlock* block);
StatusCode viewerRecordSubstitution(ViewerScan* scan, ViewerSubstitution* substitution);

StatusCode viewerEchoNote(const char* text, int32_t length, void* context);
StatusCode viewerEcho(ViewerScan* scan);

ViewerBlock* viewerNewBlock(HostAllocator* allocator);
void viewerFreeBlock(ViewerBlock* block, HostAllocator* allocator);
// Raises the block's iterations to at least n.
void viewerRaiseIterations(ViewerBlock* block, int32_t n);

// Template text collected up to a terminator, across records (a text viewer ends each line's
// part with one newline byte and ends the line first).
struct ViewerCollected {
    char* text;
    int32_t length;
    int32_t capacity;
};
enum class ViewerCollectUntil { closingParenthesis, greaterThan };
// Starts at the scan position; leaves position and flush mark after the terminator, which is
// not part of the text. atEnd: the status when the template ends first.
StatusCode viewerCollect(ViewerScan* scan, ViewerCollectUntil until, StatusCode atEnd, ViewerCollected* out);
void viewerCollectedFree(ViewerRendering* r, ViewerCollected* c);
// Longest tag or substitution text the engine collects.
constexpr int32_t kViewerMaxTagText = 65536;

// Writes text through the scan's output; nothing to write is no call.
inline StatusCode viewerWriteText(ViewerScan* scan, const char* text, int32_t length) {
    if (length <= 0 || !text) return 0;
    return scan->write(text, length, scan->writeContext);
}
// Opens an HTML comment, which the scanners pass through unread.
constexpr char kViewerCommentOpen[] = "<!--";
// Writes record bytes [from, to) of the current record.
StatusCode viewerWriteRange(ViewerScan* scan, int32_t from, int32_t to);
// Holds back bytes of a match that may still fail, growing the hold buffer as needed.
StatusCode viewerHold(ViewerRendering* r, const char* data, int32_t length);

