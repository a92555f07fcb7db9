// The first byte outside a set.
#include "archive/arc_find_set.h"
#include <cstring>

int32_t arcFindNotInSet(const char* text, int32_t length, const char* set, int32_t setLength) {
    if (!set || setLength <= 0) return 0;
    // One flag per byte value makes each text byte a single lookup; the unsigned cast keeps bytes
    // above 127 from becoming negative indexes.
    bool in[256] = {};
    for (int32_t i = 0; i < setLength; ++i) in[static_cast<unsigned char>(set[i])] = true;
    for (int32_t i = 0; text && i < length; ++i)
        if (!in[static_cast<unsigned char>(text[i])]) return i;
    return -1;
}
