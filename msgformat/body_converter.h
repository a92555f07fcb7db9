// Bodies written on a machine of another data representation: the package's converter and the
// runs that turn a body, or its first fields, into this session's form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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

// A package header up to its four texts, the rest copied (a nested header has no package id).
inline constexpr uint32_t kHeaderFixed[] = {kStart, kInt32 | 1, 0x11000000u, 0x87000001u, 0x7F000000u, kInt32 | 1,
                                            kBytes | 20, kInt32 | 5, kDouble | 1, kInt32 | 5, kDouble | 1,
                                            MGCONV_TXT, MGCONV_TXT, MGCONV_TXT, MGCONV_TXT, kRepeat, kBytes, 0};
inline constexpr uint32_t kNestedFixed[] = {kStart, kInt32 | 1, 0x11000000u, 0x87000001u, 0x7F000000u, kInt32 | 1,
                                            kInt32 | 5, kDouble | 1, kInt32 | 5, kDouble | 1,
                                            MGCONV_TXT, MGCONV_TXT, MGCONV_TXT, MGCONV_TXT, kRepeat, kBytes, 0};
// The header's part and entry counts, then its entry records.
inline constexpr uint32_t kTwoCounts[] = {kStart, kInt32 | 2, 0};
inline constexpr uint32_t kEntryList[] = {kRepeat, kInt32 | 1, kBytes | 20, kInt32 | 1, MGCONV_TXT, MGCONV_TXT,
                                          MGCONV_TXT, 0x11000000u, 0x83000001u, 0x7F000000u, 0};
// An entry's closing message: the number of data messages.
inline constexpr uint32_t kOneCount[] = {kStart, kInt32 | 1, 0};
// The first message of an archive sent whole: word, file name, which file; then the archive's bytes.
inline constexpr uint32_t kArchiveFirst[] = {kStart, kInt32 | 1, MGCONV_TXT, kInt32 | 1, kRepeat, kBytes, 0};
// Files: the first message's head and lines (or bytes), and the lines of a text file's later ones.
inline constexpr uint32_t kTextFirst[] = {kStart, kInt32 | 1, MGCONV_TXT, kInt32 | 1, kRepeat, MGCONV_TXT, 0};
inline constexpr uint32_t kBinaryFirst[] = {kStart, kInt32 | 1, MGCONV_TXT, kChars | 0x400001u, kInt32 | 1,
                                            kRepeat, kBytes, 0};
inline constexpr uint32_t kTextLater[] = {kStart, kRepeat, MGCONV_TXT, 0};
// A reference's head: word, kind and declared length.
inline constexpr uint32_t kReferenceHead[] = {kStart, kInt32 | 3, 0};
// One counted text.
inline constexpr uint32_t kOneText[] = {kStart, MGCONV_TXT, 0};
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
// With a converter, replaces body by its conversion through program (held in buffer); without
// one, leaves body as it is.
StatusCode mgConvertBody(MsgConverter* c, const uint32_t* program, std::span<const uint8_t>& body, ConvBuffer& buffer);
// A package header in the sender's form rebuilt in the session's: the fixed part, then the two
// counts and the entry list that follow it in the sender's form, each through its own program.
StatusCode mgConvertHeader(MsgConverter* c, HostAllocator* a, std::span<const uint8_t> body, bool nested,
                           std::string& out);
// A text of the sender's form (its bytes, ending in a NUL) in the session's form.
StatusCode mgConvertText(MsgConverter* c, HostAllocator* a, std::string_view text, std::string& out);
// The same run from the session's form into the sender's: how tests and tools make messages of
// another representation.
StatusCode mgConvertToSender(MsgConverter* c, const uint32_t* program, std::span<const uint8_t> in,
                             ConvBuffer& out);
