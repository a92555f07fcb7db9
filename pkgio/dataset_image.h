// The binary data set image: the form in which a data set travels in a package archive
// (member extension ".qad") and as a WebDAV resource. Writers and readers share these values.
//
// All integers are big-endian; doubles are the host's portable 8-byte form; texts are UTF-8.
// A counted text is int32 (n + 1), n bytes and a NUL; an empty text is int32 1 and a NUL.
// A plain counted text (attribute items, index names, character values) is int32 n and n bytes.
//
// Head: wire type, image format, head length (every byte of the head), library (8 bytes),
// member name (counted), header text (8 bytes), label (counted), observation count (int32, or
// 64-bit from entry version 34), variable count, observation length, size bound, header text
// (counted), compression (counted), form byte, word, three (int32, int32) pairs, sort key count,
// sort text (counted), sort word (int16), index count, constraint flag, and from entry version
// 34 the attribute total (int32) and the attribute size (64-bit).
//
// Sections, each opened by an int32 tag, in this order: 2 variables (int32 byte length, then the
// descriptors), 6 extended attributes (int32 byte length of what follows it, 64-bit item count,
// items), 3 observations (no count: readers take it from the __nobs__ property), 4 indexes,
// 5 integrity constraints. The member ends after the last section present.
//
// What every writer writes, so that every reader agrees:
//  - blank-padded header texts (the compression text, the header text, the sort text) go
//    without their trailing blanks: "NO" for a data set that is not compressed, an empty text
//    when the host leaves the field blank; readers take either as not compressed;
//  - variables of length 0 have no value in an observation;
//  - character values are always plain counted UTF-8 texts (or raw bytes for a variable with the
//    raw flag); writers raise the entry version to at least 31 and the package metadata is of
//    format version 2, so readers keyed on either see the counted form.
#pragma once
#include <cstdint>

constexpr int32_t kDataSetWireType = 4;         // EntryKind of a data set + 1
constexpr int32_t kDataSetImageFormat = 1;
constexpr int32_t kDataSetPrefixLength = 20;    // wire type, format, head length, library

constexpr int32_t kSectionVariables = 2;
constexpr int32_t kSectionObservations = 3;
constexpr int32_t kSectionIndexes = 4;
constexpr int32_t kSectionConstraints = 5;
constexpr int32_t kSectionAttributes = 6;

// Entry versions and what each adds.
constexpr int32_t kVersionIndexes = 15;         // indexes counted
constexpr int32_t kVersionConstraints = 30;     // constraint section
constexpr int32_t kVersionUtf8Values = 31;      // character values as counted UTF-8 texts
constexpr int32_t kVersionLongNames = 32;       // long variable or format names
constexpr int32_t kVersionVariableFlags = 33;   // descriptors carry the flags word
constexpr int32_t kVersionAttributes = 34;      // 64-bit observation count, attribute section

constexpr uint8_t kSortDescending = 0x80;       // sort position byte: descending key
constexpr uint32_t kVariableRawValues = 0x800;  // character values stored unconverted

constexpr uint8_t kFormRBytes = 'R';            // header flag 0x800
constexpr uint8_t kFormEBytes = 'E';

// Attribute item passes and the numeric flag are the host's (kAttrPassDataSet 0x8000000,
// kAttrPassVariable 0x4000000, kAttrNumeric 0x2000000); constraint kinds likewise
// (1 not null, 2 check, 4 unique, 8 primary key, 16 foreign key): only those five are written.
constexpr bool constraintKindWritten(int32_t kind) {
    return kind == 1 || kind == 2 || kind == 4 || kind == 8 || kind == 16;
}
