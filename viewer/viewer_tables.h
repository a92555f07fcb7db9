// QELTABLE and QELREPEAT blocks: the table tag's attributes and the running of recorded blocks.
#pragma once
#include <cstdint>
#include "viewer/viewer_substitutions.h"

struct ViewerBlock;

struct ViewerTableSpec {
    int32_t first;           // FIRST; 0 until given
    int32_t last;            // LAST, or -1
    int32_t count;           // N, or -1
    int32_t tagLength;
    char* tag;               // copy of the attribute text up to ">", for messages
    ViewerSelection dataSets;
    int64_t reserved[4];
};
static_assert(sizeof(ViewerTableSpec) == 88);

// Called with the position just after "<QELTABLE" and its first white space; consumes the
// attributes up to and including ">".
StatusCode viewerTableAttributes(ViewerScan* scan, ViewerTableSpec* spec);
void viewerTableSpecFree(ViewerTableSpec* spec, HostAllocator* allocator);
StatusCode viewerRunTable(ViewerScan* scan, ViewerBlock* block);
StatusCode viewerRunRepeat(ViewerScan* scan, ViewerBlock* block);
