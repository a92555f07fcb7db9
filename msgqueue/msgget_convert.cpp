// The package's converter and the two-run conversion of message bodies.
#include "msgqueue/msgget_convert.h"
#include <cstring>
#include <utility>
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "msgqueue/msgget_records.h"
#include "msgqueue/queue_status.h"

// Converts message bodies between a sender's data representation and the session's by running a
// word program through the host converter twice: a measuring run that gives the output length,
// then a run that writes. mgConverterCreate builds the converter a package keeps, and mgConvert
// and mgConvertToSender both pass it through run, in opposite directions. The result lands in a
// ConvBuffer, whose bytes last until its next reserve or its destruction.
ConvBuffer::~ConvBuffer() {
    if (bytes_) pubFree(allocator_, bytes_, static_cast<int64_t>(size_), 0);
}

StatusCode ConvBuffer::reserve(size_t n) {
    length_ = 0;
    if (n <= size_ && bytes_) return 0;
    if (bytes_) pubFree(allocator_, bytes_, static_cast<int64_t>(size_), 0);
    // Zeroed before the allocation, so after a failure size and pointer both say empty and the
    // destructor frees nothing twice.
    size_ = 0;
    bytes_ = static_cast<uint8_t*>(pubAlloc(allocator_, static_cast<int64_t>(n ? n : 1), 0));
    if (!bytes_) return PUB_E_NOMEM;
    size_ = n ? n : 1;
    return 0;
}

StatusCode mgConverterCreate(MsgGetInstance* inst, const SenderForm& sender, MsgConverter** out) {
    *out = nullptr;
    auto* c = static_cast<MsgConverter*>(pubAlloc(inst->allocator, sizeof(MsgConverter), kAllocZero));
    if (!c) return PUB_E_NOMEM;
    c->sender = sender;
    StatusCode st = vxDataConvInit(c->workArea, sizeof c->workArea);
    // The record points into the MsgConverter itself, at its sender words and work area, so the
    // struct must stay at this address until mgConverterFree.
    c->record.sourceForm = c->sender.words;
    c->record.workArea = c->workArea;
    c->record.session = inst->session;
    if (st == 0) st = vxDataConvCreate(&c->record);
    if (st) {
        pubFree(inst->allocator, c, sizeof(MsgConverter), 0);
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

MsgConverter* mgConverterOf(const PackageEntry* entry) {
    return entry && entry->package ? asQueuePackage(entry->package)->converter : nullptr;
}

namespace {

StatusCode run(DataConverter& r, const uint32_t* program, std::span<const uint8_t> in, ConvBuffer& out,
               size_t* consumed) {
    // The record counts in int32, so a body over 2147483647 bytes is refused before the cast below
    // could change its length.
    if (in.size() > INT32_MAX) return PUB_E_QUEUE_MSG_BAD;
    r.program = program;
    r.input = in.data();
    r.inputLength = static_cast<int32_t>(in.size());
    r.flags = kDataConvMeasure;
    r.output = nullptr;
    r.outputRoom = 0;
    if (StatusCode st = vxDataConvRun(&r)) return st;
    const auto length = static_cast<size_t>(r.outputLength);
    if (StatusCode st = out.reserve(length)) return st;
    r.flags = 0;
    r.output = out.room();
    r.outputRoom = static_cast<int32_t>(length);
    if (StatusCode st = vxDataConvRun(&r)) return st;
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
    // A shallow copy with the two form pointers swapped, so the package's own record keeps its
    // direction.
    DataConverter reversed = c->record;
    reversed.sourceForm = c->record.workArea;
    reversed.workArea = const_cast<void*>(c->record.sourceForm);
    return run(reversed, program, in, out, nullptr);
}
