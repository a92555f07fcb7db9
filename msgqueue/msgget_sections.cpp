// What the member, HTML set and viewer operations share: an entry's count message and a body in
// this session's form.
#include "common/host_services.h"
#include "msgqueue/msgget_pieces.h"
#include "msgqueue/queue_status.h"

namespace {
// Reads how many messages an entry has and hands out bodies in the session's form; both functions
// skip conversion when the converter is null.
constexpr uint32_t kOneCount[] = {mgconv::kStart, mgconv::kInt32 + 1, 0};
}

StatusCode mgDataMessages(EntryMessages& msgs, MsgConverter* c, HostAllocator* a, int32_t& n) {
    n = 0;
    if (!c) {
        qmsg::EntryCount count;
        StatusCode st = msgs.count(count);
        n = count.messages;
        return st;
    }
    std::span<const uint8_t> body;
    if (StatusCode st = msgs.get(0, body)) return st;
    ConvBuffer buf(a);
    // The program covers one 32-bit integer, so only the first field of the count message is
    // converted.
    StatusCode st = mgConvert(c, kOneCount, body, buf);
    qmsg::BodyReader r(buf.data());
    if (st == 0 && !r.i32(n)) st = PUB_E_QUEUE_MSG_BAD;
    msgs.release();
    return st;
}

StatusCode mgBodyForm(MsgConverter* c, const uint32_t* program, std::span<const uint8_t> body, ConvBuffer& buf,
                      std::span<const uint8_t>& out) {
    // out views either body or buf, so the one it views must outlive its use.
    out = body;
    if (!c) return 0;
    if (StatusCode st = mgConvert(c, program, body, buf)) return st;
    out = buf.data();
    return 0;
}
