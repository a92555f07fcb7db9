// The catalog image: int32 12 (wire type, EntryKind + 1, big-endian), then the catalog export's
// 80-byte transport records one after another, unchanged, to the end of the member (".qac").
#pragma once
#include <cstdint>

constexpr int32_t kCatalogWireType = 12;
constexpr int32_t kCatalogRecordLength = 80;
constexpr int32_t kCatalogBufferLength = 8000;   // 100 records collected per write
constexpr char kCatalogStreamName[] = "ARCHIVE_PUB_CAT";
constexpr int32_t kCatalogStreamNameLength = 15;
