// Reads a host library member (MDDB, DMDB, FDB, view) as a library member image: the head
// first, then the member's records as chunks. Shared by every transport that stores members.
#pragma once
#include <cstdint>
#include <string>
#include "common/host_service_types.h"
#include "pkgio/library_member_image.h"
#include "common/contract/publish_records.h"

class ZipputMemberImage {
public:
    ZipputMemberImage() = default;
    ~ZipputMemberImage() { close(); }
    ZipputMemberImage(const ZipputMemberImage&) = delete;
    ZipputMemberImage& operator=(const ZipputMemberImage&) = delete;

    // Opens the entry's member; a view must come from the query view engine.
    StatusCode open(const PublishEntry* entry);
    const LibraryMemberKind* kind() const { return kind_; }
    // The member's name in the session encoding (at most 32 bytes).
    std::string memberName() const { return name_; }
    // Appends the head on the first call, else whole chunks while `out` stays within `limit`
    // bytes; VX_S_END_OF_DATA once the member has nothing more to give.
    StatusCode next(std::string& out, size_t limit);
    void close();

private:
    StatusCode head(std::string& out);
    const LibraryMemberKind* kind_ = nullptr;
    HostMember* member_ = nullptr;
    MemberOpenRequest open_{};
    std::string name_;
    uint8_t viewHeader_[kViewHeaderLength] = {};
    bool view_ = false, headDone_ = false, ended_ = false;
    int64_t position_ = 0;   // member bytes accounted for by the chunks so far
};
