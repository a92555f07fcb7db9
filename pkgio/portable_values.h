// Portable number forms, the current date-time and UTF-8 conversion, as the host gives them.
#pragma once
#include <cstdint>
#include <string>
#include "common/status.h"

// The host's portable 8-byte form of a double.
void pkgPortableDouble(double value, uint8_t* out8);
// The current date-time in host seconds.
double pkgNow();
// The session's encoding id.
// Appends the session text converted to UTF-8 (capacity-checked, never cut);
// VX_S_TRANSCODE_LOSSY is accepted.
StatusCode pkgAppendUtf8(std::string& out, const char* text, int64_t length);
