// Packed transport file: 80-byte transport records, each packed on its own with a run-length
// code, concatenated, the document blank-padded to a multiple of 80 bytes.
//   0xBC 0x00      one byte 0xBC
//   0xBC b (b!=0)  (b & 0x7F) + 2 bytes of NUL (bit 7 clear) or blank (bit 7 set)
//   other          the byte itself
#pragma once
#include <cstdint>
#include "common/status.h"

constexpr int32_t kPackedRecordSize = 80;      // one transport record, unpacked
constexpr int32_t kPackedRecordMax = 160;       // worst case: 80 literal 0xBC bytes
constexpr int32_t kPackedBufferSize = 48000;    // writer's buffer, a multiple of 80
constexpr uint8_t kPackedEscape = 0xBC;

// Packs input from *cursor into destination from *position on until the input is used up or
// the next item would pass 160 bytes; stores cursor, bytes left and position for a resume.
// *remaining <= 0 returns at once. Always 0.
StatusCode pubPackRecord(const uint8_t** cursor, uint8_t* destination, int32_t* remaining, int32_t* position);

// Expands packed input into a window of capacity bytes; stops before a run or byte that does not
// fit and before an escape that is the last byte of the input, leaving cursor and remaining at the
// unread input. Returns the bytes written.
int32_t pubExpandPacked(const uint8_t** cursor, int32_t* remaining, uint8_t* window, int32_t capacity);
