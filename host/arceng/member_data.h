// The decoded bytes of one member being read.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "common/contract/archive_engine.h"

namespace arceng {

class ArchiveFile;
struct DirEntry;

class MemberData {
public:
    virtual ~MemberData() = default;
    // Up to `want` bytes into out; *got is 0 at the end of the data, where the checksum and
    // the size are checked (ARC_E_DATA when they disagree). A failure is given again by every
    // later read.
    virtual StatusCode read(char* out, int64_t want, int64_t* got) = 0;
    // What is wrong with the data once a read gave ARC_E_DATA ("its CRC-32 is ...").
    virtual std::string why() const = 0;
};

// A stored or deflated member read straight from the archive file, which outlives it; its data
// begins at dataAt.
std::unique_ptr<MemberData> nativeMemberData(ArchiveFile& file, const DirEntry& e, uint64_t dataAt);

}  // namespace arceng
