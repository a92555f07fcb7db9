// UTF-16 counterparts of the text helpers (used by the name/value parser). Counts are units.
#pragma once
#include <cstdint>

int64_t pubFindCharW(const char16_t* text, int64_t count, char16_t unit);
int64_t pubSkipCharW(const char16_t* text, int64_t count, char16_t unit);
int64_t pubFindAnyOfW(const char16_t* text, int64_t count, const char16_t* set, int64_t setCount);
// Count without trailing U+0020 units.
int64_t pubTrimmedLengthW(const char16_t* text, int64_t count);
// In place: each unit equal to matches[i] (first such i) becomes replacements[i].
void pubTranslateW(char16_t* text, int64_t count, const char16_t* replacements, const char16_t* matches,
                   int64_t setCount);
// Upper-cases in place: ASCII by table; above 127 through the kernel's encoding service when
// there is one, else through the built-in simple upper-case table.
void pubUpcaseW(char16_t* text, int64_t count);
// The built-in mapping of one unit (no encoding service involved).
char16_t pubUpcaseUnitBuiltin(char16_t unit);
