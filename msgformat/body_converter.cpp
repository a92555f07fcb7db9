// The package's converter and the two-run conversion of message bodies.
#include "msgformat/body_converter.h"
#include <cstring>
#include <string>
#include <utility>
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "msgformat/queue_format.h"
#include "common/status.h"

// Converts message bodies between a sender's data representation and the session's. A MsgConverter
// ties the two forms to one conversion record, and the public functions pass that record, or a
// reversed copy, to run, which measures the output first and then writes it into a ConvBuffer. The
// record holds the current program, input and output, so one converter serves one conversion at a
// time. Headers and texts take several runs, because each part needs its own program. A ConvBuffer
// is reused between runs, and each run replaces its content.
ConvBuffer::~ConvBuffer() {
    if (bytes_) pubFree(allocator_, bytes_, static_cast<int64_t>(size_), 0);
}

StatusCode ConvBuffer::reserve(size_t n) {
    length_ = 0;
    // A large enough buffer is reused; otherwise the old one is freed before the new one is
    // allocated, and size_ stays 0 if that fails. A request for 0 bytes allocates 1, so success
    // always leaves a non-null room().
    if (n <= size_ && bytes_) return 0;
    if (bytes_) pubFree(allocator_, bytes_, static_cast<int64_t>(size_), 0);
    size_ = 0;
    bytes_ = static_cast<uint8_t*>(pubAlloc(allocator_, static_cast<int64_t>(n ? n : 1), 0));
    if (!bytes_) return PUB_E_NOMEM;
    size_ = n ? n : 1;
    return 0;
}

StatusCode mgConverterCreate(HostAllocator* a, HostSession* session, const SenderForm& sender, MsgConverter** out) {
    *out = nullptr;
    auto* c = static_cast<MsgConverter*>(pubAlloc(a, sizeof(MsgConverter), kAllocZero));
    if (!c) return PUB_E_NOMEM;
    c->sender = sender;
    StatusCode st = vxDataConvInit(c->workArea, sizeof c->workArea);
    // The record points into the same allocation (sender words and work area), so a MsgConverter
    // must stay at its address and cannot be copied as a plain struct.
    c->record.sourceForm = c->sender.words;
    c->record.workArea = c->workArea;
    c->record.session = session;
    if (st == 0) st = vxDataConvCreate(&c->record);
    if (st) {
        pubFree(a, c, sizeof(MsgConverter), 0);
        return st;
    }
    *out = c;
    return 0;
}

void mgConverterFree(HostAllocator* a, MsgConverter*& c) {
    if (!c) return;
    vxDataConvFree(&c->record);
    pubFree(a, c, sizeof(MsgConverter), 0);
    c = nullptr;
}

namespace {

// A body that ends inside a field or holds a negative count is a damaged message.
StatusCode damaged(StatusCode st) { return st == VX_E_PARTIAL_CHAR || st == VX_E_BAD_OBJECT ? PUB_E_QUEUE_MSG_BAD : st; }

// Input must not lie in out: reserve may free that memory between the two runs, and the second run
// reads the input again.
StatusCode run(DataConverter& r, const uint32_t* program, std::span<const uint8_t> in, ConvBuffer& out,
               size_t* consumed) {
    // inputLength is a signed 32-bit field, so a larger body would not fit it.
    if (in.size() > INT32_MAX) return PUB_E_QUEUE_MSG_BAD;
    r.program = program;
    r.input = in.data();
    r.inputLength = static_cast<int32_t>(in.size());
    r.flags = kDataConvMeasure;
    r.output = nullptr;
    r.outputRoom = 0;
    if (StatusCode st = vxDataConvRun(&r)) return damaged(st);
    const auto length = static_cast<size_t>(r.outputLength);
    if (StatusCode st = out.reserve(length)) return st;
    r.flags = 0;
    r.output = out.room();
    // The room is exactly the measured length: if measuring reports 40 bytes, the second run may
    // write 40.
    r.outputRoom = static_cast<int32_t>(length);
    if (StatusCode st = vxDataConvRun(&r)) return damaged(st);
    out.setLength(static_cast<size_t>(r.outputLength));
    if (consumed) *consumed = static_cast<size_t>(r.inputUsed);
    return 0;
}

}  // namespace

StatusCode mgConvert(MsgConverter* c, const uint32_t* program, std::span<const uint8_t> in, ConvBuffer& out,
                     size_t* consumed) {
    return run(c->record, program, in, out, consumed);
}

StatusCode mgConvertToSender(MsgConverter* c, const uint32_t* program, std::span<const uint8_t> in,
                             ConvBuffer& out) {
    // The two form pointers are swapped on a copy, so c->record keeps its direction for later
    // mgConvert calls.
    DataConverter reversed = c->record;
    reversed.sourceForm = c->record.workArea;
    reversed.workArea = const_cast<void*>(c->record.sourceForm);
    return run(reversed, program, in, out, nullptr);
}

StatusCode mgConvertBody(MsgConverter* c, const uint32_t* program, std::span<const uint8_t>& body, ConvBuffer& buffer) {
    if (!c) return 0;
    if (StatusCode st = mgConvert(c, program, body, buffer)) return st;
    // body now points into buffer, so buffer must outlive it and not be reused while body is read.
    // After an error body is unchanged.
    body = buffer.data();
    return 0;
}

namespace {

// Where the fixed part of a converted header ends: after its four texts.
bool fixedPartEnd(std::span<const uint8_t> converted, bool nested, size_t& end) {
    qmsg::BodyReader r(converted);
    int32_t word = 0;
    std::string_view text;
    // The fixed bytes skipped must match the program that produced them: kNestedFixed has no
    // PackageId, hence 56 instead of 76.
    if (!(r.i32(word) && r.counted(text) && r.i32(word) && r.skip(nested ? 56 : 76))) return false;
    for (int i = 0; i < 4; ++i)
        if (!r.counted(text)) return false;
    end = r.position();
    return true;
}

}  // namespace

StatusCode mgConvertHeader(MsgConverter* c, HostAllocator* a, std::span<const uint8_t> body, bool nested,
                           std::string& out) {
    ConvBuffer buf(a);
    if (StatusCode st = mgConvert(c, nested ? mgconv::kNestedFixed : mgconv::kHeaderFixed, body, buf)) return st;
    size_t end = 0;
    if (!fixedPartEnd(buf.data(), nested, end)) return PUB_E_QUEUE_MSG_BAD;
    out.assign(reinterpret_cast<const char*>(buf.data().data()), end);
    // What follows the texts was copied as it came: the counts and entries in the sender's form.
    std::string rest(reinterpret_cast<const char*>(buf.data().data()) + end, buf.data().size() - end);
    // rest is a separate copy because the next run overwrites or frees what buf holds.
    const auto* restBytes = reinterpret_cast<const uint8_t*>(rest.data());
    size_t used = 0;
    if (StatusCode st = mgConvert(c, mgconv::kTwoCounts, {restBytes, rest.size()}, buf, &used)) return st;
    out.append(reinterpret_cast<const char*>(buf.data().data()), buf.data().size());
    // used counts sender-form bytes, so it marks where the entry list starts in rest, however long
    // the converted counts are.
    if (StatusCode st = mgConvert(c, mgconv::kEntryList, {restBytes + used, rest.size() - used}, buf)) return st;
    out.append(reinterpret_cast<const char*>(buf.data().data()), buf.data().size());
    return 0;
}

StatusCode mgConvertText(MsgConverter* c, HostAllocator* a, std::string_view text, std::string& out) {
    // A counted text in the sender's form: its count in the sender's byte order, then the bytes.
    const auto count = static_cast<int32_t>(text.size());
    ConvBuffer buf(a);
    if (StatusCode st = mgConvertToSender(c, mgconv::kOneCount, {reinterpret_cast<const uint8_t*>(&count), 4}, buf))
        return st;
    std::string sender(reinterpret_cast<const char*>(buf.data().data()), buf.data().size());
    sender.append(text);
    // For a text of 5 bytes the input is 9: the 4-byte count in the sender's order, then the text.
    // The converted count is cut off again below.
    if (StatusCode st = mgConvert(c, mgconv::kOneText, {reinterpret_cast<const uint8_t*>(sender.data()), sender.size()},
                                  buf))
        return st;
    if (buf.data().size() < 4) return PUB_E_QUEUE_MSG_BAD;
    out.assign(reinterpret_cast<const char*>(buf.data().data()) + 4, buf.data().size() - 4);
    return 0;
}
