// The fixed-layout records of a zip file as they lie on disk (little-endian, unaligned), read
// by copying their bytes over these structs.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

namespace arceng {

// Fields are copied out with no byte swap, so a big-endian host would misread every signature,
// size and offset; the build stops there instead.
static_assert(std::endian::native == std::endian::little, "zip records are read in place as little-endian");

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kLocatorSignature = 0x07064b50;
// In a 32-bit size or offset field this means the real value is in the Zip64 data, so a size of
// exactly 0xffffffff needs Zip64 too.
constexpr uint32_t kMax32 = 0xffffffffu;
constexpr uint16_t kMax16 = 0xffffu;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8Names = 0x0800;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kMethodAes = 99;
constexpr uint16_t kAesFieldId = 0x9901;
// Info-ZIP's Unicode Path field: version 1, the CRC-32 of the stored name, the name in UTF-8.
constexpr uint16_t kUnicodePathFieldId = 0x7075;
// In a central entry it holds just the values whose 32-bit fields are full, in the order size,
// compressed size, offset: with only the offset full, 8 bytes.
constexpr uint16_t kZip64FieldId = 0x0001;

#pragma pack(push, 1)
// Name and extra follow, then the data: a 5-byte name and 20-byte extra put it 30 + 5 + 20 = 55
// bytes past the header's start.
struct LocalHeader {
    uint32_t signature;
    uint16_t versionNeeded;
    uint16_t flags;
    uint16_t method;
    uint16_t dosTime;
    uint16_t dosDate;
    uint32_t crc;
    uint32_t compressedSize;
    uint32_t size;
    uint16_t nameLength;
    uint16_t extraLength;
};
struct CentralHeader {
    uint32_t signature;
    uint16_t versionMadeBy;
    uint16_t versionNeeded;
    uint16_t flags;
    uint16_t method;
    uint16_t dosTime;
    uint16_t dosDate;
    uint32_t crc;
    uint32_t compressedSize;
    uint32_t size;
    uint16_t nameLength;
    uint16_t extraLength;
    uint16_t commentLength;
    uint16_t diskStart;
    uint16_t internalAttributes;
    uint32_t externalAttributes;
    uint32_t localOffset;
};
struct EndRecord {
    uint32_t signature;
    uint16_t disk;
    uint16_t directoryDisk;
    uint16_t diskEntries;
    uint16_t entries;
    uint32_t directorySize;
    uint32_t directoryOffset;
    uint16_t commentLength;
};
struct End64Locator {
    uint32_t signature;
    uint32_t end64Disk;
    uint64_t end64Offset;
    uint32_t disks;
};
struct End64Record {
    uint32_t signature;
    // The signature and this field are left out: 56 - 12 = 44 for a record with no extensible
    // data.
    uint64_t recordSize;   // of what follows this field
    uint16_t versionMadeBy;
    uint16_t versionNeeded;
    uint32_t disk;
    uint32_t directoryDisk;
    uint64_t diskEntries;
    uint64_t entries;
    uint64_t directorySize;
    uint64_t directoryOffset;
};
#pragma pack(pop)

// Unpacked, this struct would be 32 bytes, with padding before crc shifting each later field.
static_assert(sizeof(LocalHeader) == 30);
static_assert(sizeof(CentralHeader) == 46);
static_assert(sizeof(EndRecord) == 22);
static_assert(sizeof(End64Locator) == 20);
static_assert(sizeof(End64Record) == 56);

// The copy lets p be unaligned. The caller must have sizeof(Record) readable bytes at p and check
// the signature itself.
template <class Record>
Record recordAt(const char* p) {
    Record r;
    std::memcpy(&r, p, sizeof r);
    return r;
}

}  // namespace arceng
