// The library member image: an MDDB, DMDB, FDB or view member of a host library as it travels in
// a package archive (".qam", ".qdm", ".qaf", ".qav").
//
// int32 wire type (EntryKind + 1); int32 n and n bytes of the member name in UTF-8; an attribute
// block of 102 bytes: int32 attribute word (4 for a view), int16 header flag (1 for a view),
// three pairs (int32 portable, int32 as the host holds it), 8-byte engine (a view's "QRYVIEW ",
// else 8 NUL bytes), a portable double, int32 header word, 13 int32 header words (bytes 8..63 of
// a view's 64-byte header record); then chunks to the end of the member, each an int32 k
// (1..1024) and k bytes: one record of the member (a record longer than 1024 bytes travels as
// several chunks). Integers big-endian. The head is n + 106 bytes after the wire type.
#pragma once
#include <cstdint>

constexpr int32_t kMemberWireMddb = 7;
constexpr int32_t kMemberWireDmdb = 8;
constexpr int32_t kMemberWireFdb = 9;
constexpr int32_t kMemberWireView = 10;

constexpr int32_t kMemberAttributeBlockLength = 102;
constexpr int32_t kMemberHeadAfterName = kMemberAttributeBlockLength;
constexpr int32_t kMemberHeadAfterWireType = 4 + kMemberAttributeBlockLength;   // + name length n
constexpr int32_t kMemberChunkMax = 1024;
constexpr int32_t kMemberImageBuffer = 4112;

constexpr int32_t kViewHeaderLength = 64;
constexpr char kViewEngine[9] = "QRYVIEW ";
constexpr int32_t kViewAttributeWord = 4;
constexpr int16_t kViewHeaderFlag = 1;

// Member types and extensions by EntryKind (6 mddb .. 9 view).
struct LibraryMemberKind {
    int32_t entryKind;
    const char* memberType;   // 8 characters, blank-padded
    int32_t wireType;
    const char* extension;    // without the dot
};
constexpr LibraryMemberKind kLibraryMemberKinds[4] = {
    {6, "MDDB    ", kMemberWireMddb, "qam"},
    {7, "DMDB    ", kMemberWireDmdb, "qdm"},
    {8, "FDB     ", kMemberWireFdb, "qaf"},
    {9, "VIEW    ", kMemberWireView, "qav"},
};
constexpr const LibraryMemberKind* libraryMemberKind(int32_t entryKind) {
    return entryKind >= 6 && entryKind <= 9 ? &kLibraryMemberKinds[entryKind - 6] : nullptr;
}
