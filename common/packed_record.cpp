// Run-length packing of transport records and its expansion.
#include "common/packed_record.h"
#include <cstring>

StatusCode pubPackRecord(const uint8_t** cursor, uint8_t* destination, int32_t* remaining, int32_t* position) {
    int32_t left = *remaining;
    if (left <= 0) return 0;
    const uint8_t* in = *cursor;
    int32_t pos = *position;
    while (left > 0) {
        const uint8_t b = in[0];
        if (b != 0x00 && b != 0x20) {
            if (b == kPackedEscape) {
                // A two-byte code is written whole or not at all. At position 159 the loop stops
                // with this byte unread, so a resume starts on it.
                if (pos > kPackedRecordMax - 2) break;
                destination[pos++] = kPackedEscape;
                destination[pos++] = 0x00;
            } else {
                if (pos >= kPackedRecordMax) break;
                destination[pos++] = b;
            }
            ++in;
            --left;
            continue;
        }
        // Count equal bytes after this one, never past the input.
        const int32_t look = left - 1 < 128 ? left - 1 : 128;
        int32_t same = 0;
        while (same < look && in[1 + same] == b) ++same;
        const int32_t run = same + 1;
        // A NUL run of 2 would get the code 0x00, which already stands for a literal escape byte,
        // so short runs are written as they are.
        if (run <= 2) {
            if (pos + run > kPackedRecordMax) break;
            for (int32_t k = 0; k < run; ++k) destination[pos++] = b;
        } else {
            if (pos > kPackedRecordMax - 2) break;
            destination[pos++] = kPackedEscape;
            // look is at most 128, so a run is at most 129 and run - 2 fits in seven bits. Five
            // blanks give 0x83, five NULs 0x03.
            destination[pos++] = static_cast<uint8_t>(((b == 0x20 ? 1 : 0) << 7) | (run - 2));
        }
        in += run;
        left -= run;
    }
    *cursor = in;
    *remaining = left;
    *position = pos;
    return 0;
}

int32_t pubExpandPacked(const uint8_t** cursor, int32_t* remaining, uint8_t* window, int32_t capacity) {
    const uint8_t* in = *cursor;
    int32_t left = *remaining;
    int32_t out = 0;
    while (left > 0) {
        const uint8_t b = in[0];
        if (b != kPackedEscape) {
            if (out >= capacity) break;
            window[out++] = b;
            ++in;
            --left;
            continue;
        }
        if (left < 2) break;   // the code's second byte comes with the next input
        const uint8_t code = in[1];
        if (code == 0) {
            if (out >= capacity) break;
            window[out++] = kPackedEscape;
        } else {
            // Reverses the packing: 0x83 gives 3 + 2 = 5 blanks.
            const int32_t run = (code & 0x7F) + 2;
            // A run is never split between windows; it stays unread until one has room. The
            // longest is 129 bytes, so a smaller window could stop on it without progress.
            if (out + run > capacity) break;
            std::memset(window + out, (code & 0x80) ? 0x20 : 0x00, static_cast<size_t>(run));
            out += run;
        }
        in += 2;
        left -= 2;
    }
    *cursor = in;
    *remaining = left;
    return out;
}
