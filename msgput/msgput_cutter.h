// Cutting an entry's content into messages: units appended to the publish context's buffer,
// the buffer put whenever the next unit does not fit, and the entry's closing message.
#pragma once
#include <algorithm>
#include <string_view>
#include "common/host_services.h"
#include "msgformat/queue_records.h"
#include "msgput/msgput_context.h"
#include "common/status.h"

// Appends units to the message buffer, putting it whenever the next unit does not fit.
class Cutter {
public:
    Cutter(QueuePublishContext* ctx, const PublishEntry* entry, PutTarget target = PutTarget::Accepting,
           int32_t archiveIndex = 0)
        : ctx_(ctx), entry_(entry), target_(target), index_(archiveIndex), w_(ctx->buffer, ctx->capacity) {}
    qmsg::BodyWriter& body() { return w_; }
    // After the context's buffer was replaced by a larger one.
    void rebind() { w_.rebind(ctx_->buffer, ctx_->capacity); }
    int32_t messages() const { return messages_; }

    StatusCode put() {
        if (w_.position() == 0) return 0;
        StatusCode st = msgputPutToDestinations(ctx_, entry_, w_.position(), target_, nullptr, index_);
        w_.reset();
        ++messages_;
        return st;
    }
    // A unit that must stay whole: it goes into this message when position + size + reserve fits,
    // else it starts the next one; one larger than an empty message is refused.
    StatusCode whole(std::string_view unit, bool counted, int32_t reserve) {
        const int64_t size = static_cast<int64_t>(unit.size()) + (counted ? 5 : 0);
        if (w_.position() + size + reserve > w_.capacity())
            if (StatusCode st = put()) return st;
        if (size + reserve > w_.capacity()) {
            vxMsgArgsSet({insInt(size), insInt(w_.capacity())});
            return PUB_E_QUEUE_UNIT_TOO_LONG;
        }
        counted ? w_.counted(unit) : w_.bytes(unit.data(), unit.size());
        return 0;
    }
    // Raw bytes of a stream: the message is filled to capacity and the rest goes on in the next.
    StatusCode stream(std::string_view bytes) {
        while (!bytes.empty()) {
            if (w_.room() == 0)
                if (StatusCode st = put()) return st;
            size_t n = std::min<size_t>(bytes.size(), static_cast<size_t>(w_.room()));
            w_.bytes(bytes.data(), n);
            bytes.remove_prefix(n);
        }
        return 0;
    }
    // The closing message: sequence 0, the number of data messages.
    StatusCode close() { return finish(nullptr, false); }
    // A binary data set's closing message also tells the observations written (int32 or int64).
    StatusCode close(int64_t observations, bool wide) { return finish(&observations, wide); }

private:
    StatusCode finish(const int64_t* observations, bool wide) {
        if (StatusCode st = put()) return st;
        ctx_->sequence = 0;
        qmsg::wire::EntryCount::write(w_, messages_);
        if (observations && wide) qmsg::wire::ObservationsWide::write(w_, *observations);
        if (observations && !wide) qmsg::wire::ObservationsNarrow::write(w_, static_cast<int32_t>(*observations));
        StatusCode st = msgputPutToDestinations(ctx_, entry_, w_.position(), target_, nullptr, index_);
        w_.reset();
        return st;
    }

    QueuePublishContext* ctx_;
    const PublishEntry* entry_;
    PutTarget target_;
    int32_t index_;
    qmsg::BodyWriter w_;
    int32_t messages_ = 0;
};

