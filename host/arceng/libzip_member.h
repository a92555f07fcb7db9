// Members compressed with a method other than stored or deflated (bzip2, xz, zstd, ...) are
// read through libzip, which the archive then opens on its own, the first time such a member
// is read. An archive without such members never loads it.
#pragma once
#include <cstdint>
#include <memory>
#include "host/arceng/member_data.h"

namespace arceng {

struct Archive;

// 0 when libzip reads that method, else ARC_E_BAD_ARCHIVE.
StatusCode libzipReadsMethod(uint16_t method);
StatusCode libzipMemberData(Archive* a, int64_t index, std::unique_ptr<MemberData>* out);
void libzipClose(Archive* a);

}  // namespace arceng
