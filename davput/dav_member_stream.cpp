// Running a zipput entry writer as the producer of PUT bodies.
#include "davput/dav_member_stream.h"
#include <algorithm>
#include <cstring>
#include <new>
#include "common/host_services.h"
#include "common/module_globals.h"
#include "davput/davput_internal.h"

namespace {
// Lets an entry writer push archive members while an HTTP sender pulls them as request bodies. The
// engine table leads the writer's calls back into the stream, and a single slot, guarded by m_ and
// signalled through cv_, passes pieces from the writer's task to the reader. The reader starts the
// writer, then repeats nextMember, reading through producer() and finishMember until the end of
// data, and calls finish last. A writer run in the caller's thread fills held_ instead, and the
// same reader calls are served from there without the slot.
constexpr char kLineFeed[] = "\n";
}

// The routines are static, so they find the stream by casting: the table is the first field of
// Engine and the base the first of Producer, and both must stay first.
DavMemberStream::DavMemberStream() {
    engine_.self = this;
    ArchiveEngine& t = engine_.table;
    t.prepareMember = &prepareMember;
    t.addMember = &addMember;
    t.writeBytes = &writeBytes;
    t.writeText = &writeText;
    t.updateMember = &updateMember;
    t.closeMember = &closeMember;
    producer_.base.produce = &produce;
    producer_.self = this;
}

DavMemberStream::~DavMemberStream() {
    if (task_) {
        // The abort must come before the join: a writer waiting for the reader to free the slot or
        // finish a member would otherwise never return.
        abort();
        finish();
    }
}

void DavMemberStream::setContext(ZipputInstance* zipput, PublishRequest* request, Writer writer, PublishEntry* entry) {
    context_.instance = zipput;
    context_.request = request;
    context_.state = &state_;
    context_.engine = &engine_.table;
    context_.session = webRootSession();
    writer_ = writer;
    entry_ = entry;
}

StatusCode DavMemberStream::runHere(ZipputInstance* zipput, PublishRequest* request, Writer writer,
                                    PublishEntry* entry) {
    setContext(zipput, request, writer, entry);
    // Set before the writer runs, because the engine routines choose between holding and handing
    // over by it.
    here_ = true;
    writerStatus_ = writer_(context_, reinterpret_cast<ArchiveHandle*>(this), entry_);
    done_ = true;
    // The writer's own failure is not returned here; nextMember and finish give it.
    return 0;
}

StatusCode DavMemberStream::start(ZipputInstance* zipput, PublishRequest* request, Writer writer, PublishEntry* entry,
                                  const char* accessMethod) {
    setContext(zipput, request, writer, entry);
    TaskStartBlock block{};
    HostControlBlock* control = qelControl();
    // The parent is the current task when its slot is filled, else the root task, or null without
    // a control block.
    block.parent = control && control->currentTaskSlot && *control->currentTaskSlot ? *control->currentTaskSlot
                                                                                     : (control ? control->rootTask : nullptr);
    std::memcpy(block.methodName, accessMethod, 8);
    block.accessName = accessMethod;
    block.accessNameLength = 8;
    block.session = context_.session;
    block.mode = 3;
    // The task works on this very object, so the stream has to outlive it.
    block.parameters = this;
    return vxTaskStart(&task_, &block);
}

// The writer runs without m_ held, since the engine routines lock it themselves. Its status is
// stored under the same lock as done_, so a reader that sees done_ also sees the status.
StatusCode DavMemberStream::run(void*, void* stream) {
    auto* self = static_cast<DavMemberStream*>(stream);
    StatusCode st = self->writer_(self->context_, reinterpret_cast<ArchiveHandle*>(self), self->entry_);
    std::lock_guard lock(self->m_);
    self->writerStatus_ = st;
    self->done_ = true;
    self->cv_.notify_all();
    return st;
}

StatusCode DavMemberStream::nextMember(std::string* name, std::string* property) {
    if (here_) {
        // A writer that failed sends nothing, not even the members it finished.
        if (writerStatus_ != 0) return writerStatus_;
        if (nextHeld_ == held_.size()) return VX_S_END_OF_DATA;
        // The index moves on at once, so the current member is at nextHeld_ - 1 for takeHeld and
        // finishMember.
        const Held& m = held_[nextHeld_++];
        *name = m.name;
        *property = m.property;
        heldGiven_ = false;
        return 0;
    }
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return memberOpen_ || done_; });
    // Looked at before done_: a writer may close its last member and return while that member is
    // still unread. Until finishMember is called, the same member is given again.
    if (memberOpen_) {
        *name = name_;
        *property = property_;
        return 0;
    }
    return writerStatus_ ? writerStatus_ : VX_S_END_OF_DATA;
}

StatusCode DavMemberStream::produce(BodyProducer* p, const void** data, int64_t* length) {
    return reinterpret_cast<Producer*>(p)->self->takeDeclared(data, length);
}

// Checks the running total against the declared size; -1 means no check. With 10 declared, pieces
// of 6 and 4 pass and the end is accepted; one more byte makes 11 and fails, and so does an end
// after the 6.
StatusCode DavMemberStream::takeDeclared(const void** data, int64_t* length) {
    StatusCode st = take(data, length);
    if (declared_ < 0) return st;
    if (st == 0) {
        produced_ += *length;
        if (produced_ <= declared_) return 0;
    } else if (st != PUB_CB_END_OF_DATA || produced_ == declared_) {
        return st;
    }
    abort();   // the file changed size since it was measured
    return PUB_E_HTTP_BODY;
}

// Asking once more also lets go of the last piece, which frees a writer still waiting on it, and
// then waits until the member is known to be complete.
StatusCode DavMemberStream::confirmEnd() {
    const void* data = nullptr;
    int64_t length = 0;
    StatusCode st = takeDeclared(&data, &length);
    if (st == PUB_CB_END_OF_DATA) return 0;
    if (st == 0) abort();
    return PUB_E_HTTP_BODY;
}

StatusCode DavMemberStream::takeHeld(const void** data, int64_t* length) {
    *data = nullptr;
    *length = 0;
    if (aborted_ || nextHeld_ == 0) return PUB_E_HTTP_BODY;
    // The reader gets a pointer into held_, which stays valid because the writer has already ended
    // and adds nothing more. An empty member ends at once, without a piece.
    const std::string& bytes = held_[nextHeld_ - 1].bytes;
    if (heldGiven_ || bytes.empty()) return PUB_CB_END_OF_DATA;
    heldGiven_ = true;
    *data = bytes.data();
    *length = static_cast<int64_t>(bytes.size());
    return 0;
}

StatusCode DavMemberStream::take(const void** data, int64_t* length) {
    if (here_) return takeHeld(data, length);
    std::unique_lock lock(m_);
    // The piece is lent, not copied, so it counts as released when the reader asks for the next
    // one; its bytes must not be used after that.
    if (handed_) {   // the last piece went out: the writer may go on
        handed_ = false;
        pieceReady_ = false;
        cv_.notify_all();
    }
    cv_.wait(lock, [&] { return pieceReady_ || memberClosed_ || done_ || aborted_; });
    // Tested before the other flags, as a closed member can still have its last piece in the slot.
    if (pieceReady_) {
        *data = piece_;
        *length = pieceLength_;
        handed_ = true;
        return 0;
    }
    *data = nullptr;
    *length = 0;
    // A closed member is complete only once the writer went on to another or ended well: a
    // writer that fails closes its member on the way out.
    cv_.wait(lock, [&] { return done_ || nextWaiting_ || aborted_; });
    if (aborted_ || (done_ && writerStatus_ != 0)) return PUB_E_HTTP_BODY;
    return PUB_CB_END_OF_DATA;
}

void DavMemberStream::finishMember(std::string* property) {
    // Otherwise the next member would be measured against this one's size.
    declared_ = -1;
    if (here_) {
        if (property && nextHeld_ > 0) *property = held_[nextHeld_ - 1].property;
        return;
    }
    std::lock_guard lock(m_);
    // Copied under the lock that also clears memberOpen_: once the writer goes on, prepareMember
    // overwrites property_.
    if (property) *property = property_;
    memberOpen_ = false;
    memberClosed_ = false;
    nextWaiting_ = false;
    handed_ = false;
    // A piece still in the slot is dropped, which also frees a writer waiting in handOver.
    pieceReady_ = false;
    cv_.notify_all();
}

void DavMemberStream::abort() {
    std::lock_guard lock(m_);
    aborted_ = true;
    cv_.notify_all();
}

StatusCode DavMemberStream::finish() {
    if (task_) {
        // Joined without m_, which run needs to store its status. The writer must be able to end
        // by itself or have been aborted, or this waits forever.
        vxTaskJoin(task_);
        task_ = nullptr;
    }
    std::lock_guard lock(m_);
    return writerStatus_;
}

StatusCode DavMemberStream::prepareMember(ArchiveEngine* engine, const ArchiveMemberDesc* desc, ArchiveMember** out) {
    DavMemberStream* self = reinterpret_cast<Engine*>(engine)->self;
    *out = reinterpret_cast<ArchiveMember*>(self);
    if (self->here_) {
        Held& m = self->held_.emplace_back();
        m.name.assign(desc->name ? desc->name : "", static_cast<size_t>(desc->nameLength > 0 ? desc->nameLength : 0));
        m.property.assign(desc->comment ? desc->comment : "",
                          static_cast<size_t>(desc->commentLength > 0 ? desc->commentLength : 0));
        return 0;
    }
    std::unique_lock lock(self->m_);
    if (self->memberOpen_) {
        // Tells take that the closed member is complete; the writer then sleeps until finishMember
        // clears memberOpen_.
        self->nextWaiting_ = true;
        self->cv_.notify_all();
        self->cv_.wait(lock, [&] { return !self->memberOpen_ || self->aborted_; });
    }
    if (self->aborted_) return PUB_E_HTTP_BODY;
    self->name_.assign(desc->name ? desc->name : "", static_cast<size_t>(desc->nameLength > 0 ? desc->nameLength : 0));
    self->property_.assign(desc->comment ? desc->comment : "",
                           static_cast<size_t>(desc->commentLength > 0 ? desc->commentLength : 0));
    self->memberOpen_ = true;
    self->memberClosed_ = false;
    self->cv_.notify_all();
    *out = reinterpret_cast<ArchiveMember*>(self);
    return 0;
}

// Nothing is left to do, since prepareMember has already opened the member.
StatusCode DavMemberStream::addMember(ArchiveHandle*, ArchiveMember**) { return 0; }

StatusCode DavMemberStream::handOver(std::unique_lock<std::mutex>& lock, const void* data, int64_t length,
                                     bool wait) {
    cv_.wait(lock, [&] { return !pieceReady_ || aborted_; });
    if (aborted_) return PUB_E_HTTP_BODY;
    piece_ = data;
    pieceLength_ = length;
    pieceReady_ = true;
    cv_.notify_all();
    // The caller may reuse its memory after returning, so its bytes must be let go first. Gathered
    // buffers skip this wait.
    if (wait) cv_.wait(lock, [&] { return !pieceReady_ || aborted_; });
    return aborted_ ? PUB_E_HTTP_BODY : 0;
}

StatusCode DavMemberStream::handOverGathered(std::unique_lock<std::mutex>& lock) {
    int64_t n = static_cast<int64_t>(gatheredLength_);
    const char* data = gathered_[filling_].get();
    gatheredLength_ = 0;
    // The switch precedes the wait in handOver, but nothing is written to the other buffer until
    // that returns. With A in the slot and B full, B goes in once A is released, and A is filled
    // next.
    filling_ ^= 1;   // the other one: the reader let it go before this hand-over
    return handOver(lock, data, n, false);
}

StatusCode DavMemberStream::hold(const void* data, int64_t length) {
    if (held_.empty()) return PUB_E_HTTP_BODY;
    // The limit counts all members together: exactly 1 MiB fits, and a write that would pass it is
    // refused whole.
    if (heldBytes_ + static_cast<size_t>(length) > kHeldLimit) return PUB_E_HTTP_BODY;
    heldBytes_ += static_cast<size_t>(length);
    held_.back().bytes.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return 0;
}

StatusCode DavMemberStream::write(const void* data, int64_t length) {
    if (length <= 0) return 0;
    if (here_) return hold(data, length);
    std::unique_lock lock(m_);
    if (aborted_) return PUB_E_HTTP_BODY;
    // Goes directly only when nothing is gathered, or these bytes would overtake earlier ones.
    // With 100 KiB gathered, a write of 300 KiB fills up 156, hands over 256 and leaves 144 in the
    // other buffer.
    if (gatheredLength_ == 0 && static_cast<size_t>(length) >= kHandOver) return handOver(lock, data, length, true);
    auto* p = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        size_t n = std::min(left, kHandOver - gatheredLength_);
        // Bound anew in each pass, because a hand-over switches filling_.
        std::unique_ptr<char[]>& gathered = gathered_[filling_];
        size_t& room = room_[filling_];
        // Writes of 8 KiB give a room of 16 KiB first and 32 at the third. The cap of kHandOver
        // cannot cut below the need, as n was limited to what is left of it.
        if (room < gatheredLength_ + n) {
            // Grown without clearing: only the bytes gathered so far are kept.
            size_t grown = std::min(kHandOver, std::max({gatheredLength_ + n, room * 2, size_t{16 * 1024}}));
            std::unique_ptr<char[]> bigger(new (std::nothrow) char[grown]);
            if (!bigger) return VX_E_NOMEM;
            if (gatheredLength_ > 0) std::memcpy(bigger.get(), gathered.get(), gatheredLength_);
            gathered = std::move(bigger);
            room = grown;
        }
        std::memcpy(gathered.get() + gatheredLength_, p, n);
        gatheredLength_ += n;
        p += n;
        left -= n;
        if (gatheredLength_ == kHandOver) {
            if (StatusCode st = handOverGathered(lock)) return st;
        }
    }
    return 0;
}

StatusCode DavMemberStream::writeBytes(ArchiveMember* member, const void* data, int64_t length) {
    return reinterpret_cast<DavMemberStream*>(member)->write(data, length);
}

StatusCode DavMemberStream::writeText(ArchiveMember* member, const char* text, int64_t length, int32_t) {
    auto* self = reinterpret_cast<DavMemberStream*>(member);
    StatusCode st = self->write(text, length);
    // The line feed is a write of its own, so an empty text still gives a line.
    return st ? st : self->write(kLineFeed, 1);
}

StatusCode DavMemberStream::updateMember(ArchiveMember* member, const ArchiveMemberDesc* desc) {
    auto* self = reinterpret_cast<DavMemberStream*>(member);
    if (self->here_) {
        if (!self->held_.empty())
            self->held_.back().property.assign(desc->comment ? desc->comment : "",
                                               static_cast<size_t>(desc->commentLength > 0 ? desc->commentLength : 0));
        return 0;
    }
    std::lock_guard lock(self->m_);
    // Replaces the whole text; a reader that already has the member gets the new one from
    // finishMember.
    self->property_.assign(desc->comment ? desc->comment : "",
                           static_cast<size_t>(desc->commentLength > 0 ? desc->commentLength : 0));
    return 0;
}

StatusCode DavMemberStream::closeMember(ArchiveMember* member) {
    auto* self = reinterpret_cast<DavMemberStream*>(member);
    if (self->here_) return 0;
    std::unique_lock lock(self->m_);
    // What is gathered goes over before the member ends.
    if (self->gatheredLength_ > 0 && !self->aborted_) {
        // Does not wait for the reader, so the member can be closed with this piece still in the
        // slot.
        if (StatusCode st = self->handOverGathered(lock)) return st;
    }
    self->gatheredLength_ = 0;
    self->memberClosed_ = true;
    self->cv_.notify_all();
    return 0;
}

// Finds the key as a whole word and returns the first match. For a key text "__k__" in "__k__x=1
// __k__=ab", the match at 0 is passed over because an x follows, and the one at 9 gives "ab".
std::string davPropertyValue(std::string_view text, PropertyKey key, bool* present) {
    std::string needle = propertyKeyText(key);
    size_t at = 0;
    while ((at = text.find(needle, at)) != std::string_view::npos) {
        bool start = at == 0 || text[at - 1] == ' ';
        size_t end = at + needle.size();
        if (start && (end == text.size() || text[end] == ' ' || text[end] == '=')) {
            if (present) *present = true;
            // A flag gives an empty value like an absent key; present tells them apart.
            if (end == text.size() || text[end] != '=') return {};
            size_t stop = text.find(' ', end + 1);
            // The value ends at the next space or the end of the text, so it cannot contain a
            // space.
            return std::string(text.substr(end + 1, stop == std::string_view::npos ? text.npos : stop - end - 1));
        }
        at = end;
    }
    if (present) *present = false;
    return {};
}
