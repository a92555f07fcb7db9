// Host-side controls of the archive engine for programs and tests.
#pragma once

namespace arceng {
// Write every member and the directory in the Zip64 form whatever their sizes.
void setForceZip64(bool on);
}  // namespace arceng
