// Fileref names in records: eight bytes, blank-padded; a first byte of NUL or blank means none.
// Header-only: the host layer uses it too.
#pragma once

inline bool filerefSet(const char* fileref8) { return fileref8[0] != '\0' && fileref8[0] != ' '; }
