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
#include "msgformat/conversion_programs.h"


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

// Makes a converter from the sender's words into the session's form; freed with mgConverterFree.
StatusCode mgConverterCreate(HostAllocator* a, HostSession* session, const SenderForm& sender, MsgConverter** out);
void mgConverterFree(HostAllocator* a, MsgConverter*& c);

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
