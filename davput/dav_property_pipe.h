// Members' properties sent on a connection of their own while the caller writes the next
// member: the server is never left waiting for the caller between one member's PROPPATCH and
// the next member's PUT (a server that writes its property store to disk spends most of a small
// member's time there). Only inside this publish's own staging, where a PROPPATCH is set again
// to the same values when its answer is unclear, and never for a traced destination (its
// exchanges go one at a time, in order).
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include "davput/dav_http.h"
#include "davput/dav_properties.h"

class DavPropertyPipe {
public:
    DavPropertyPipe() = default;
    DavPropertyPipe(const DavPropertyPipe&) = delete;
    DavPropertyPipe& operator=(const DavPropertyPipe&) = delete;
    ~DavPropertyPipe();

    // Sends the set to the URL as davSendProperties does, pending checks included. In the
    // staging, once the outcome of the one before is judged (its failure is returned here), it
    // goes on the pipe's thread and 0 is returned; its own outcome comes with the next send or
    // with drain().
    StatusCode send(DavHttp& http, const std::string& url, DavPropertySet set, DavPendingChecks* pending);
    // The outcome of the PROPPATCH in flight, waited for; 0 when there is none.
    StatusCode drain();
    // Waits for the PROPPATCH in flight and drops its outcome: the publish has failed, and
    // nothing of it may still be on its way while what it wrote is removed.
    void settle();

private:
    // One PROPPATCH handed to the thread, and what came of it.
    struct Flight {
        DavHttp* http = nullptr;
        std::string url;
        DavPropertySet set;
        DavPendingChecks* pending = nullptr;
        DavRequest request;
        DavDocument body, reply;
        StatusCode sendStatus = 0;
        int32_t httpStatus = 0;
        bool busy = false;   // handed to the thread, not yet judged
        bool done = false;   // the thread has its answer
    };

    bool start();
    void work();
    StatusCode judge();

    std::mutex mutex_;
    std::condition_variable handed_, answered_;
    Flight flight_;
    bool stopping_ = false;
    bool failedToStart_ = false;
    std::thread thread_;
};
