// Upper-casing of UTF-16 text, for the name/value parser's names. Counts are units.
#pragma once
#include <cstdint>

// Upper-cases in place: ASCII by table; above 127 through the kernel's encoding service when
// there is one, else through the built-in simple upper-case table.
void pubUpcaseW(char16_t* text, int64_t count);
// The built-in mapping of one unit (no encoding service involved).
char16_t pubUpcaseUnitBuiltin(char16_t unit);
