// A GET whose body its consumer takes piece by piece: the request runs on a host task of the
// access method WEBFETCH, and each piece the sink receives there waits until the consumer has
// taken it, so no more than one piece is held whatever the body's length. The outcome (HTTP
// status, a transfer that broke off) is reported on the consumer's thread once the GET ended.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include "davget/dav_get_http.h"

class DavBodyStream {
public:
    // The GETs of a package's resources, checked against what its listing said.
    DavBodyStream(DavgetInstance* instance, const DavPackage* package) : http_(instance, package) {}
    ~DavBodyStream() { stop(); }
    DavBodyStream(const DavBodyStream&) = delete;
    DavBodyStream& operator=(const DavBodyStream&) = delete;

    // Starts the GET of the URL (a running one is stopped first).
    StatusCode start(std::string_view url);
    // The next bytes of the body, at most `most`: 0 with data (valid until the next call),
    // VX_S_END_OF_DATA once the whole 2xx body was taken, or the GET's failure.
    StatusCode read(int64_t most, const void** data, int64_t* length);
    // Ends the GET (its sink answers that the reader wants no more) and waits for the task.
    void stop();
    // The open routine of WEBFETCH: sends the GET of the stream handed over.
    static StatusCode fetch(void* hostArgument, void* stream);

private:
    struct Sink {
        BodySink head;
        DavBodyStream* self;
    };
    static StatusCode consume(BodySink* sink, const void* data, int64_t length, uint8_t final);
    StatusCode offer(const void* data, int64_t length, bool final);
    StatusCode handOver(const char* data, int64_t length);
    StatusCode startTask();
    StatusCode finish();

    DavGetHttp http_;
    DavGetRequest request_;
    std::string url_;
    Sink sink_{{&consume}, this};
    HostTask* task_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    const char* piece_ = nullptr;   // the rest of the piece offered
    int64_t left_ = 0;
    bool offered_ = false;          // the sink waits until the piece is taken
    bool ended_ = false;            // the GET returned
    bool stopping_ = false;
    StatusCode sendStatus_ = 0;
    int32_t httpStatus_ = 0;
    // Small pieces gather here (on the fetch task) and go over together: a hand-over between
    // the threads per piece of the HTTP layer costs more than the copy.
    static constexpr int64_t kGather = 256 * 1024;
    std::string gathered_;
};
