// Entry-filter expressions: small boolean expressions over the name/value pairs and a few
// fixed fields of a package or entry, compiled once and matched against many records.
//
//   expr  := term [ ('&' | '|') expr ]          (equal precedence, grouping to the right)
//   term  := '(' expr ')' | name [ op ( value | '(' value { [','] value } ')' ) ]
//   op    := '=' | '!=' | '?'
// At most kFilterMaxNesting levels of '(' and operators (PUB_E_FILTER_NESTING).
// Names are upper-cased; values are kept as written (a quoted value without its quotes).
// _NAME_ addresses a fixed field of the record (see the field tables below).
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_objects.h"
#include "common/status.h"

struct NameValuePair;

enum : int32_t { kFilterNodeAnd = 0, kFilterNodeOr = 1, kFilterNodeCompare = 2 };
enum : int32_t { kFilterOpNone = 0, kFilterOpEqual = 1, kFilterOpNotEqual = 2, kFilterOpContains = 3 };

struct EntryFilterValue {
    const char* text;     // points into the filter's text copy
    int32_t length;
    int32_t reserved;
};
static_assert(sizeof(EntryFilterValue) == 16);

struct EntryFilterNode {
    EntryFilterNode* next;
    int32_t allocatedSize;   // bytes, used to free the node
    int32_t kind;            // kFilterNodeAnd / Or / Compare
    const char* name;        // comparison: upper-cased name, inside the text copy
    int32_t nameLength;
    int32_t op;              // kFilterOp...
    int32_t valueCount;
    int32_t reserved;
    EntryFilterValue values[1];   // valueCount of them (room for one at least)
};
static_assert(offsetof(EntryFilterNode, values) == 40 && sizeof(EntryFilterNode) == 56);

struct EntryFilter {
    HostAllocator* allocator;
    EntryFilterNode* nodes;   // root first, prefix order: operator, right subtree, left subtree
    char* text;
    int32_t textLength;
    int32_t reserved;
};

// A fixed field of a record, addressed as _NAME_ in a filter.
struct EntryFilterField {
    const char* name;
    int32_t nameLength;
    int32_t textOffset;     // offset of the char* text in the record
    int32_t lengthOffset;   // offset of its int32 length
    int32_t reserved;
};

// DESCRIPTION, MIMETYPE of a PublishEntry; ABSTRACT, DESCRIPTION of a PublishPackage.
extern const EntryFilterField kEntryFilterFields[2];
extern const EntryFilterField kPackageFilterFields[2];
constexpr int32_t kFilterFieldCount = 2;

// Deepest nesting of a filter: its parser and evaluator recurse once per '(' and per '&' or '|'.
constexpr int32_t kFilterMaxNesting = 256;

// Compiles text into *out. An empty or all-blank text gives a null filter and 0. On failure
// *out is null, nothing stays allocated, and the message insertions are set.
StatusCode viewerFilterCompile(HostAllocator* allocator, const char* text, int32_t length, EntryFilter** out);
// 1 when the record matches; a null filter matches everything.
int32_t viewerFilterMatch(const EntryFilter* filter, const NameValuePair* pairs, const void* record,
                          const EntryFilterField* fieldTable, int32_t fieldCount);
void viewerFilterFree(EntryFilter* filter);
