// Bodies of a package's next small files fetched ahead: a few worker threads, each GET on an
// HTTP client of the read-ahead's own (its kept connections shared among them), without the
// caller's wait object or journal (a fetch that fails says nothing: the caller asks again and reports). What is held
// is bounded: kWindow bodies queued, running or waiting to be taken, each at most kLargest.
#include "davget/read_ahead.h"
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include "common/contract/publish_records.h"
#include "common/module_globals.h"
#include "common/status.h"
#include "common/services/http_flags.h"
#include "davget/dav_get_http.h"
#include "davget/package_snapshot.h"

namespace {

constexpr size_t kWorkers = 3;                 // connections of the fetches, besides the caller's
constexpr size_t kWindow = 8;                  // bodies held at most (queued, running or fetched)
constexpr int64_t kLargest = int64_t{64} << 10;

struct Fetched {
    bool done = false;
    StatusCode status = 0;
    int32_t httpStatus = 0;
    std::string body;
    std::optional<std::string> etag;
};

struct Job {
    std::string url;
    int64_t length;
    std::shared_ptr<Fetched> out;
};

// A GET body kept in memory; the request stops it at the listed length.
struct MemorySink {
    BodySink base;
    std::string* out;
    static StatusCode consume(BodySink* self, const void* data, int64_t length, uint8_t) {
        auto* s = reinterpret_cast<MemorySink*>(self);
        if (data && length > 0) s->out->append(static_cast<const char*>(data), static_cast<size_t>(length));
        return 0;
    }
};

std::string copied(const char* text, int32_t length) {
    return text && length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

}  // namespace

struct DavReadAhead {
    HttpExtension* http;
    HttpClient* client;
    std::string proxy, user, password;
    int32_t encoding;
    std::mutex mutex;
    std::condition_variable queued;    // workers wait for a job (or the stop)
    std::condition_variable fetched;   // the caller waits for a job's end
    std::deque<Job> queue;
    std::unordered_map<std::string, std::shared_ptr<Fetched>> held;   // queued, running or fetched
    std::unordered_set<std::string> asked;                            // every URL ever queued
    bool stopping = false;
    std::vector<std::thread> workers;

    // The fetches have an HTTP client of their own: the session's is released when the session
    // ends, which may come while a fetch still runs (a package left open).
    DavReadAhead(const DavOptions* o, int32_t sessionEncoding) : http(nullptr), client(nullptr), encoding(sessionEncoding) {
        HostKernel* kernel = qelKernel();
        HostExtension* ext = nullptr;
        if (kernel && kernel->loadExtension(kernel, u"vxhttp", 6, nullptr, &ext) == 0 && ext) {
            http = reinterpret_cast<HttpExtension*>(ext);
            client = http->createClient(http, nullptr, 0);
        }
        if (o) {
            proxy = copied(o->proxyUrl, o->proxyUrlLength);
            user = copied(o->user, o->userLength);
            password = copied(o->password, o->passwordLength);
        }
    }
    ~DavReadAhead() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        queued.notify_all();
        for (std::thread& t : workers) t.join();
        for (char& c : password) c = 0;
        if (client) client->release(client);
        if (http) reinterpret_cast<HostExtension*>(http)->release(reinterpret_cast<HostExtension*>(http));
    }

    void start() {
        if (!client) return;   // no fetches: the caller fetches every file
        try {
            for (size_t i = 0; i < kWorkers; ++i) workers.emplace_back([this] { work(); });
        } catch (...) {   // fewer threads, or none: the caller fetches what is left
        }
    }

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                queued.wait(lock, [this] { return stopping || !queue.empty(); });
                if (stopping) return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            Fetched got;
            fetch(job, got);
            {
                std::lock_guard lock(mutex);
                *job.out = std::move(got);
                job.out->done = true;
            }
            fetched.notify_one();
        }
    }

    void fetch(const Job& job, Fetched& got) {
        try {
            HttpRequestDesc d{};
            d.url = job.url.data();
            d.urlLength = static_cast<int64_t>(job.url.size());
            if (!proxy.empty()) {
                d.proxyUrl = proxy.data();
                d.proxyUrlLength = static_cast<int64_t>(proxy.size());
            }
            if (!user.empty()) {
                d.user = user.data();
                d.userLength = static_cast<int64_t>(user.size());
            }
            if (!password.empty()) {
                d.password = password.data();
                d.passwordLength = static_cast<int64_t>(password.size());
            }
            d.sessionEncoding = encoding;
            d.flags = kHttpRequestFlags;
            d.client = client;
            HttpRequest* r = http->createRequest(http, &d, nullptr, 0);
            if (!r) {
                got.status = VX_E_NOMEM;
                return;
            }
            r->expectBody(r, job.length);
            got.body.reserve(static_cast<size_t>(job.length));
            MemorySink sink{{&MemorySink::consume}, &got.body};
            got.status = r->sendGet(r, 0, 0, 0, &got.httpStatus, &sink.base);
            const char* value = nullptr;
            int64_t length = 0;
            if (r->responseHeader(r, "ETag", 4, &value, &length) == 0 && value)
                got.etag.emplace(value, static_cast<size_t>(length));
            r->release(r);
        } catch (...) {
            got.status = VX_E_NOMEM;
        }
    }

    // Queues `url` unless it was asked for before or the window is full.
    void ask(const std::string& url, int64_t length) {
        {
            std::lock_guard lock(mutex);
            if (held.size() >= kWindow || !asked.insert(url).second) return;
            auto out = std::make_shared<Fetched>();
            held.emplace(url, out);
            queue.push_back({url, length, std::move(out)});
        }
        queued.notify_one();
    }

    // What was fetched for `url`, once it is there; null when it was never asked for.
    std::shared_ptr<Fetched> take(const std::string& url) {
        std::unique_lock lock(mutex);
        auto it = held.find(url);
        if (it == held.end()) return nullptr;
        std::shared_ptr<Fetched> out = it->second;
        held.erase(it);
        // Not yet started: the caller fetches it itself rather than wait behind the queue.
        for (auto q = queue.begin(); q != queue.end(); ++q)
            if (q->out == out) {
                queue.erase(q);
                return nullptr;
            }
        fetched.wait(lock, [&] { return out->done; });
        return out;
    }
};

namespace {

std::string urlCopyOf(const DavEntry* e) { return copied(e->url, e->urlLength); }

// A file whose body goes whole to a file target, small enough to be held.
int64_t fetchableLength(const DavPackage* pkg, const PackageEntry* n) {
    if (n->kind != ENTRY_TEXT_FILE && n->kind != ENTRY_BINARY_FILE) return -1;
    const DavEntry* e = reinterpret_cast<const DavEntry*>(n);
    if (!e->url) return -1;
    int64_t length = davgetListedLength(pkg, std::string_view(e->url, static_cast<size_t>(e->urlLength)));
    return length >= 0 && length <= kLargest ? length : -1;
}

// The read-ahead of the package, started on first use; null when it is not used (a traced
// session keeps its requests in order, one at a time).
DavReadAhead* readAheadOf(DavPackage* pkg) {
    DavSnapshot* s = pkg->snapshot;
    if (!s || (pkg->options && pkg->options->debug)) return nullptr;
    if (!s->readAhead) {
        try {
            s->readAhead = std::make_shared<DavReadAhead>(pkg->options, qelSessionEncoding());
        } catch (...) {
            return nullptr;
        }
        s->readAhead->start();
    }
    return s->readAhead->workers.empty() ? nullptr : s->readAhead.get();
}

// Asks for the files that follow `e` in the package, up to the window.
void askAhead(DavReadAhead& ra, const DavPackage* pkg, const DavEntry* e) {
    size_t seen = 0;
    for (const PackageEntry* n = e->common.next; n && seen < kWindow; n = n->next) {
        int64_t length = fetchableLength(pkg, n);
        if (length < 0) continue;
        ++seen;
        ra.ask(urlCopyOf(reinterpret_cast<const DavEntry*>(n)), length);
    }
}

// A fetched body handed to the sink as the request would have: its bytes, then the final call.
StatusCode replay(const Fetched& got, BodySink* sink) {
    if (!got.body.empty())
        if (StatusCode st = sink->consume(sink, got.body.data(), static_cast<int64_t>(got.body.size()), 0)) return st;
    return sink->consume(sink, nullptr, 0, 1);
}

}  // namespace

namespace {

StatusCode fetchMember(DavgetInstance* inst, DavPackage* pkg, DavEntry* e, BodySink* sink, const StatusCode* kept) {
    std::string url = urlCopyOf(e);
    DavGetHttp http(inst, pkg);
    std::shared_ptr<Fetched> got;
    if (DavReadAhead* ra = readAheadOf(pkg)) {
        askAhead(*ra, pkg, e);
        got = ra->take(url);
    }
    if (!got || got->status != 0 || got->httpStatus != 200) return http.get(url, sink, kept);
    StatusCode st = replay(*got, sink);
    if (st) return http.getOutcome(nullptr, st, 200, kept ? *kept : 0);
    if (got->etag) return http.checkTagged(url, std::string_view(*got->etag));
    return http.checkTagged(url, std::nullopt);
}

}  // namespace

StatusCode davgetFetchMember(DavgetInstance* inst, DavEntry* e, BodySink* sink, const StatusCode* kept) {
    DavPackage* pkg = webPackage(e->common.package);
    StatusCode st = fetchMember(inst, pkg, e, sink, kept);
    // A failed member ends the retrieve, and the session (with the HTTP client the fetches use)
    // may end before the package is closed: the fetches stop here, not later.
    if (st) davgetStopReadAhead(pkg);
    return st;
}

void davgetStopReadAhead(DavPackage* pkg) {
    if (pkg && pkg->snapshot) pkg->snapshot->readAhead.reset();
}
