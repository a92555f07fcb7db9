// Viewer substitutions: "$(" KEY=VALUE ... ")" inside insert blocks, the packages and entries
// they select, and the values they write.
#pragma once
#include <cstdint>
#include "viewer/viewer_engine.h"

// Packages or entries a substitution refers to, in order, with a cursor on one of them.
struct ViewerSelection {
    void** items;            // count record pointers, in an array of capacity (freed by it)
    int32_t count;
    int32_t capacity;
    int32_t index;           // cursor
    int32_t reserved[3];
};
static_assert(sizeof(ViewerSelection) == 32);

// Substitution kinds (the recorded item kinds use the same values).
constexpr int32_t kSubstVariable = 2;
constexpr int32_t kSubstAttribute = 4;
constexpr int32_t kSubstEntryProperty = 0x40;
constexpr int32_t kSubstPackageProperty = 0x200;

// Attribute codes.
constexpr int32_t kAttrReference = 1;
constexpr int32_t kAttrDescription = 2;
constexpr int32_t kAttrStream = 3;
constexpr int32_t kAttrAbstract = 4;
constexpr int32_t kAttrPackageDescription = 5;
constexpr int32_t kAttrUuid = 6;
constexpr int32_t kAttrPackageUuid = 7;

struct ViewerSubstitution {
    int32_t kind;
    int32_t attribute;
    char variable[32];       // blank-padded
    ViewerSelection entries;
    ViewerSelection packages;
    char* property;          // as written in the template (a copy owned by the substitution)
    int32_t propertyLength;
    int32_t reserved;
};

// Called after "$(": consumes the substitution up to its ")" and hands it to scan->substitute.
StatusCode viewerSubstitute(ViewerScan* scan);
// Writes a substitution now, at each selection's cursor.
StatusCode viewerEmitNow(ViewerScan* scan, ViewerSubstitution* substitution);

// Values: writes through write/context. inTable: values of a table row (ABSTRACT as it is);
// otherwise a repeat iteration uses the package description for an empty abstract.
enum class ViewerAbstractRule { asIs, descriptionWhenEmpty };
StatusCode viewerWriteAttribute(ViewerScan* scan, int32_t code, ViewerSelection* entries,
                                ViewerSelection* packages, ViewerAbstractRule rule);
StatusCode viewerWriteProperty(ViewerScan* scan, bool ofEntry, const char* name, int32_t length,
                               ViewerSelection* selection);

// Selections.
void* viewerSelectionCurrent(const ViewerSelection* s);
void viewerSelectionAdvance(ViewerSelection* s);
int32_t viewerSelectionTotal(const ViewerSelection* s);
StatusCode viewerSelectionSingle(HostAllocator* a, void* record, ViewerSelection* out);
void viewerSelectionFree(ViewerSelection* s, HostAllocator* a);
// Moves the groups of src into dst (src is left empty).
void viewerSelectionMove(ViewerSelection* dst, ViewerSelection* src);

StatusCode viewerNestedByNumber(PublishPackage* package, int32_t n, PublishPackage** out);
StatusCode viewerNestedByPath(PublishPackage* package, const char* path, int32_t length, PublishPackage** out,
                              int32_t* lastNumber);
StatusCode viewerSelectNestedPath(ViewerRendering* r, PublishPackage* package, const char* path, int32_t length,
                                  ViewerSelection* out);
StatusCode viewerSelectEntries(ViewerRendering* r, PublishPackage* package, const char* filter,
                               int32_t filterLength, const char* path, int32_t pathLength, ViewerSelection* out);
// Entries of one package that satisfy a filter, as one group.
StatusCode viewerSelectEntriesHere(ViewerRendering* r, PublishPackage* package, const char* filter,
                                   int32_t filterLength, ViewerSelection* out);

// Value producers.
StatusCode viewerReferenceText(ViewerRendering* r, PublishEntry* entry, char** text, int32_t* length);
StatusCode viewerStreamEntry(ViewerScan* scan, PublishEntry* entry);
StatusCode viewerGenerateEntryName(PublishEntry* entry, ViewerRendering* r);

// Reads a KEY=VALUE value at text[*pos] (quoted or up to a blank, tab, newline or one of
// `stops`); quoted values are dequoted into a copy. *quoted tells which form it was.
struct ViewerValue {
    const char* text;
    int32_t length;
    bool quoted;
};
StatusCode viewerReadValue(char* text, int32_t length, int32_t* pos, const char* stops, ViewerValue* out);
bool viewerReadInteger(const char* text, int32_t length, int64_t* out);
