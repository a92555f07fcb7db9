// zipput's entry writers as body producers: a writer runs in a host task against an archive
// engine of our own, and every archive member it writes becomes the body of one PUT, handed
// over piece by piece without a copy. The bodies are thus byte for byte the archive's members.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "common/contract/archive_engine.h"
#include "archive/archive_state.h"
#include "common/services/net_types.h"
#include "pkgio/entry_writers.h"
#include "pkgio/property_keys.h"

class DavMemberStream {
public:
    using Writer = StatusCode (*)(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry);

    DavMemberStream();
    ~DavMemberStream();   // aborts and waits for the writer when it still runs
    DavMemberStream(const DavMemberStream&) = delete;
    DavMemberStream& operator=(const DavMemberStream&) = delete;

    // Starts the writer as a task of the access method named (8 characters).
    StatusCode start(ZipputInstance* zipput, PublishRequest* request, Writer writer, PublishEntry* entry,
                     const char* accessMethod);
    // Runs the writer here, in the caller's thread, to its end, holding its members whole: a
    // small entry needs no thread to start and hand its bytes over to. Its members then come
    // from nextMember as they would from a running writer; more than kHeldLimit bytes in all
    // fail the writer (PUB_E_HTTP_BODY) before anything is sent.
    StatusCode runHere(ZipputInstance* zipput, PublishRequest* request, Writer writer, PublishEntry* entry);
    static constexpr size_t kHeldLimit = 1024 * 1024;
    // The open routine of davput's access methods: runs the stream's writer.
    static StatusCode run(void* hostArgument, void* stream);
    // The next member: 0 with its name and property text; VX_S_END_OF_DATA when the writer ended
    // without another; the writer's failure when it failed before one.
    StatusCode nextMember(std::string* name, std::string* property);
    // The body of the current member (ends with PUB_CB_END_OF_DATA once the member is closed,
    // PUB_E_HTTP_BODY when the writer failed; its status then comes from finish()).
    BodyProducer* producer() { return &producer_.base; }
    // The current member's size when known before its PUT (a Content-Length): a body that
    // differs from it fails with PUB_E_HTTP_BODY rather than send more or fewer bytes.
    void declareSize(int64_t bytes) { declared_ = bytes; produced_ = 0; }
    // After a PUT of a declared size, which never asks past the last byte: 0 when the member
    // ended there, PUB_E_HTTP_BODY when the writer had more.
    StatusCode confirmEnd();
    // The member's sent; its final property text (updated by the writer while it wrote).
    void finishMember(std::string* property);
    // Stops the writer: its next write fails.
    void abort();
    // Waits for the writer's end; its status.
    StatusCode finish();

private:
    struct Producer {
        BodyProducer base;
        DavMemberStream* self;
    };
    static StatusCode produce(BodyProducer* p, const void** data, int64_t* length);
    StatusCode take(const void** data, int64_t* length);
    StatusCode takeDeclared(const void** data, int64_t* length);

    // The engine the writer sees; each routine finds this stream through the member handle.
    static StatusCode prepareMember(ArchiveEngine*, const ArchiveMemberDesc* desc, ArchiveMember** out);
    static StatusCode addMember(ArchiveHandle*, ArchiveMember**);
    static StatusCode writeBytes(ArchiveMember* member, const void* data, int64_t length);
    static StatusCode writeText(ArchiveMember* member, const char* text, int64_t length, int32_t flags);
    static StatusCode updateMember(ArchiveMember* member, const ArchiveMemberDesc* desc);
    static StatusCode closeMember(ArchiveMember* member);
    StatusCode write(const void* data, int64_t length);
    StatusCode hold(const void* data, int64_t length);
    StatusCode takeHeld(const void** data, int64_t* length);
    void setContext(ZipputInstance* zipput, PublishRequest* request, Writer writer, PublishEntry* entry);
    // Hands over the piece given (lock held) once the reader let the last one go; with wait,
    // returns only when the reader let this one go too (the caller's bytes).
    StatusCode handOver(std::unique_lock<std::mutex>& lock, const void* data, int64_t length, bool wait);
    // Hands over what is gathered and goes on filling the other buffer.
    StatusCode handOverGathered(std::unique_lock<std::mutex>& lock);

    struct Engine {
        ArchiveEngine table;
        DavMemberStream* self;
    };
    Engine engine_{};
    Producer producer_{};
    ZipputWriteContext context_{};
    ArchiveState state_{};         // only its counters are read
    Writer writer_ = nullptr;
    PublishEntry* entry_ = nullptr;
    HostTask* task_ = nullptr;

    std::mutex m_;
    std::condition_variable cv_;
    bool memberOpen_ = false;     // a member the reader has not finished
    bool memberClosed_ = false;   // the writer closed it
    bool nextWaiting_ = false;    // the writer waits to start another member
    bool done_ = false;           // the writer returned
    bool aborted_ = false;
    bool handed_ = false;         // the reader holds the current piece
    const void* piece_ = nullptr;
    int64_t pieceLength_ = 0;
    bool pieceReady_ = false;
    // Small writes gather here and go over in one piece: a thread hand-over per writer record
    // (8 KiB for files) costs more than the copy. Writes of the whole size go over as they are.
    // Two buffers: the writer fills one while the reader sends the other. Each grows to what
    // is gathered in it, never cleared: a small entry costs no work for the whole size.
    static constexpr size_t kHandOver = 256 * 1024;
    std::unique_ptr<char[]> gathered_[2];
    size_t room_[2] = {0, 0};
    int filling_ = 0;
    size_t gatheredLength_ = 0;
    StatusCode writerStatus_ = 0;
    std::string name_, property_;
    int64_t declared_ = -1;   // reader side only
    int64_t produced_ = 0;

    // A writer run here (runHere): its members, held whole in the order written.
    struct Held {
        std::string name, property, bytes;
    };
    bool here_ = false;
    std::vector<Held> held_;
    size_t heldBytes_ = 0;
    size_t nextHeld_ = 0;        // the member nextMember gives next
    bool heldGiven_ = false;     // the current member's bytes went to the reader
};

// The value of " __key__=value" in a member property text (empty when absent); present
// tells whether the key is there at all (flags have no value).
std::string davPropertyValue(std::string_view text, PropertyKey key, bool* present = nullptr);
