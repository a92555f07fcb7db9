// The publish record fields that the entry filters, the selections and the viewer engine read
// and write, reached through small accessors over the host's records.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/contract/publish_records.h"

// Offsets of the texts the filter field tables address.
constexpr int32_t kEntryDescriptionLengthOffset = offsetof(PublishEntry, descriptionLength);
constexpr int32_t kEntryDescriptionOffset = offsetof(PublishEntry, description);
constexpr int32_t kEntryMimeTypeOffset = offsetof(PublishEntry, mimeType);
constexpr int32_t kEntryMimeTypeLengthOffset = offsetof(PublishEntry, mimeTypeLength);
// These four count from the start of PublishPackage, the ones above from the start of
// PublishEntry. A field table must therefore be applied to the record type its offsets were taken
// from; nothing in the plain numbers tells them apart.
constexpr int32_t kPackageDescriptionLengthOffset = offsetof(PublishPackage, descriptionLength);
constexpr int32_t kPackageDescriptionOffset = offsetof(PublishPackage, description);
constexpr int32_t kPackageAbstractLengthOffset = offsetof(PublishPackage, abstractLength);
constexpr int32_t kPackageAbstractOffset = offsetof(PublishPackage, abstract);

// Held as int32_t so that they compare directly with the value entryKind returns.
constexpr int32_t kEntryKindPackage = ENTRY_PACKAGE;
constexpr int32_t kEntryKindHtmlSet = ENTRY_HTML;
constexpr int32_t kEntryKindDataSet = ENTRY_DATASET;
constexpr int32_t kEntryKindTextFile = ENTRY_TEXT_FILE;
constexpr int32_t kEntryKindBinaryFile = ENTRY_BINARY_FILE;
constexpr int32_t kEntryKindReference = ENTRY_REFERENCE;

constexpr int32_t kViewerKindHtml = VIEWER_HTML;
// The block scanner tests for kViewerKindHtml and handles every other value by the line rules of a
// text viewer.
constexpr int32_t kViewerKindText = VIEWER_TEXT;

// File location forms.
constexpr int32_t kLocationPath = kSourcePhysicalPath;
constexpr int32_t kLocationFileref = kSourceFilerefName;
// Written as its own number, while the two forms above come from contract constants; the three
// values have to stay distinct.
constexpr int32_t kLocationAssigned = 4;   // a fileref already assigned to the entry

namespace pubrec {

// --- package ---
inline PublishEntry* firstEntry(const PublishPackage* p) { return p->firstEntry; }
inline int32_t packageNumber(const PublishPackage* p) { return p->number; }
inline const char* packageDescription(const PublishPackage* p) { return p->description; }
// A null text gives length 0 whatever the record's length field holds, so a caller can use the
// pointer and length as a pair without testing for null. The other length accessors below follow
// the same rule.
inline int32_t packageDescriptionLength(const PublishPackage* p) { return p->description ? p->descriptionLength : 0; }
inline const char* packagePairsText(const PublishPackage* p) { return p->nameValue; }
inline int32_t packagePairsTextLength(const PublishPackage* p) { return p->nameValue ? p->nameValueLength : 0; }
inline const char* packageAbstract(const PublishPackage* p) { return p->abstract; }
inline int32_t packageAbstractLength(const PublishPackage* p) { return p->abstract ? p->abstractLength : 0; }
// Gives the address of the field, so a caller can store a parsed list in the package record
// itself.
inline NameValuePair** packagePairsField(PublishPackage* p) { return &p->parsedPairs; }
inline const char* packagePrefix(const PublishPackage* p) { return p->locationPrefix; }
inline int32_t packagePrefixLength(const PublishPackage* p) { return p->locationPrefix ? p->locationPrefixLength : 0; }
inline int32_t packageNameCounter(const PublishPackage* p) { return p->generatedNames; }
// Stores the value as given; counting up is left to the caller, which reads packageNameCounter,
// adds and writes back.
inline void setPackageNameCounter(PublishPackage* p, int32_t v) { p->generatedNames = v; }
inline const char* packageUuid(const PublishPackage* p) { return p->uuid; }

// --- entry, common part ---
inline PublishEntry* nextEntry(const PublishEntry* e) { return e->next; }
inline const char* entryDescription(const PublishEntry* e) { return e->description; }
inline int32_t entryDescriptionLength(const PublishEntry* e) { return e->description ? e->descriptionLength : 0; }
inline const char* entryPairsText(const PublishEntry* e) { return e->nameValue; }
inline int32_t entryPairsTextLength(const PublishEntry* e) { return e->nameValue ? e->nameValueLength : 0; }
inline const char* entryMimeType(const PublishEntry* e) { return e->mimeType; }
inline int32_t entryMimeTypeLength(const PublishEntry* e) { return e->mimeType ? e->mimeTypeLength : 0; }
inline int32_t entryKind(const PublishEntry* e) { return e->kind; }
inline NameValuePair** entryPairsField(PublishEntry* e) { return &e->parsedPairs; }
// The package the entry belongs to. The package an entry contains is a different one, reached
// through nestedPackage.
inline PublishPackage* entryOwner(const PublishEntry* e) { return e->package; }
inline const char* entryUuid(const PublishEntry* e) { return e->uuid; }

// --- entry, by kind ---
inline PublishPackage* nestedPackage(const PublishEntry* e) { return e->kind == ENTRY_PACKAGE ? e->nested.package : nullptr; }
// the first body piece of an HTML set, or null
inline const HtmlPiece* htmlFirstBody(const PublishEntry* e) {
    // The entry's kind is not tested here, nor in htmlAlternative, so the caller must already know
    // that the entry is an HTML set.
    if (!e->html.bodies || e->html.bodyCount == 0) return nullptr;
    const HtmlPiece* p = e->html.bodies[0];
    // Slot 0 alone decides: if it is null or has no path the result is null, even when later slots
    // hold usable pieces.
    return p && p->pathLength > 0 && p->path ? p : nullptr;
}
// the alternative (frame) piece of an HTML set, used when its length is not 0
inline const HtmlPiece* htmlAlternative(const PublishEntry* e) {
    // The result points into the entry itself, so it is valid no longer than the entry and is not
    // to be freed.
    return e->html.frame.pathLength != 0 && e->html.frame.path ? &e->html.frame : nullptr;
}

}  // namespace pubrec
