// Bodies written on a machine of another data representation: the package's converter and the
// runs that turn a body, or its first fields, into this session's form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include "common/host_objects.h"
#include "common/services/data_types.h"

struct MsgGetInstance;
struct PackageEntry;
struct PackageHandle;

namespace mgconv {
// Program words (a program is an array of 32-bit words ending in 0).
constexpr uint32_t kStart = 0x0D000000u;
constexpr uint32_t kRepeat = 0x0E000000u;
constexpr uint32_t kInt32 = 0x03000000u;    // + count
constexpr uint32_t kInt64 = 0x19000000u;    // + count
constexpr uint32_t kInt16 = 0x02000000u;    // + count
constexpr uint32_t kDouble = 0x05000000u;   // + count
constexpr uint32_t kChars = 0x06000000u;    // + width of a fixed character field
constexpr uint32_t kBytes = 0x07000000u;    // + count; 0 = all that remain
// A counted text ending in a NUL: 32-bit count, then that many characters.
#define MGCONV_TXT 0x11000000u, 0x86000001u, 0x7F000000u
// A counted byte record.
#define MGCONV_BYTES 0x0F000000u, 0x87000001u, 0x7F000000u
}  // namespace mgconv

// The three representation words of a sender (byte order, encoding, reserved) as the queue
// service returns them with "CONVERSION_REQ".
struct SenderForm {
    int32_t words[3];
};

// The converter a package owns; nested packages point at their parent's.
struct MsgConverter {
    DataConverter record;
    SenderForm sender;
    uint8_t workArea[24];           // the session's form, prepared by vxDataConvInit
};

// A growing output buffer from the instance allocator, freed with the object.
class ConvBuffer {
public:
    explicit ConvBuffer(HostAllocator* a) : allocator_(a) {}
    ~ConvBuffer();
    ConvBuffer(const ConvBuffer&) = delete;
    ConvBuffer& operator=(const ConvBuffer&) = delete;
    std::span<const uint8_t> data() const { return {bytes_, length_}; }
    // Room for at least n bytes; the content is not kept.
    StatusCode reserve(size_t n);
    uint8_t* room() { return bytes_; }
    void setLength(size_t n) { length_ = n; }

private:
    HostAllocator* allocator_;
    uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
    size_t length_ = 0;
};

// Makes a converter from the sender's words; freed with mgConverterFree.
StatusCode mgConverterCreate(MsgGetInstance* inst, const SenderForm& sender, MsgConverter** out);
void mgConverterFree(HostAllocator* a, MsgConverter*& c);

// The converter of the package the entry belongs to; null when its bodies need none.
MsgConverter* mgConverterOf(const PackageEntry* entry);

// Converts what program describes at the start of in (measuring first) into out. consumed, when
// given, receives the number of sender-form bytes the program took.
StatusCode mgConvert(MsgConverter* c, const uint32_t* program, std::span<const uint8_t> in, ConvBuffer& out,
                     size_t* consumed = nullptr);
// The same run from the session's form into the sender's: how tests and tools make messages of
// another representation.
StatusCode mgConvertToSender(MsgConverter* c, const uint32_t* program, std::span<const uint8_t> in,
                             ConvBuffer& out);
