// A text helper of the archive access library that the queue URL parser uses.
#pragma once
#include <cstdint>

// Index of the first byte of the text that is not in the set; -1 when every byte is in it;
// 0 when the set is empty.
int32_t arcFindNotInSet(const char* text, int32_t length, const char* set, int32_t setLength);
