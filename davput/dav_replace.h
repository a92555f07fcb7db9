// A package that takes a URL (COLLECTION_URL, or an archive resource) is written beside it and
// put in place by the swap machine (webio/swap_machine.h): this is the WebDAV side of it. In
// order: what the URL holds and what stopped publishes left beside it, an empty URL put right
// first (look); the caller's staging with its lease; the lock on the URL, a stopped writer's lock
// broken and its leftovers removed (hold); the lease and lock renewed while entries go
// (keepAlive); the swap (finish). Every step checks for a stop signal first.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "davput/dav_lock.h"
#include "davput/dav_properties.h"
#include "webio/swap_machine.h"

struct DavPublishContext;

// The swap machine's primitives over WebDAV requests.
class DavSwapServer : public swapio::Transport {
public:
    DavSwapServer(DavHttp& http, DavLock& lock, bool collection, std::string target)
        : http_(http), lock_(lock), collection_(collection), target_(std::move(target)) {}
    StatusCode probe(const std::string& place, swapio::Seen* out) override;
    swapio::Answer move(const std::string& from, const std::string& to, swapio::Refusal* why) override;
    swapio::Answer remove(const std::string& place, swapio::Refusal* why) override;
    StatusCode report(const swapio::Refusal& why) override;
    StatusCode say(swapio::Event event, const std::vector<std::string>& places, StatusCode cause) override;
    bool stopRequested() override;

private:
    DavHttp& http_;
    DavLock& lock_;
    bool collection_;
    std::string target_;
};

// What a probe of the URL found, as the swap machine compares packages.
swapio::Seen davSeen(const DavExisting& e);

class DavReplace {
public:
    DavReplace(DavPublishContext& ctx, const std::string& target, bool collection);
    DavReplace(const DavReplace&) = delete;
    DavReplace& operator=(const DavReplace&) = delete;

    // What the URL holds (existing()), after an interrupted replace that left it empty was put
    // right; PUB_E_BEING_REPLACED when a live writer is between its moves, PUB_E_OLD_SET_ASIDE
    // when a package moved aside cannot be put back (nothing may be written then).
    StatusCode look();
    const DavExisting& existing() const { return existing_; }
    const std::string& staging() const { return places_.staging; }
    const std::string& target() const { return places_.target; }
    // The lease the staging carries (qel:lease), renewed by keepAlive.
    std::string leaseText() const { return swaprec::leaseText(lease_); }
    // Once the staging and its lease exist: the URL locked (when it holds a package) and checked
    // to hold still what look() found, then the leftovers of stopped publishes removed.
    StatusCode hold();
    // Renews the lease and the lock once a third of their time has gone. A renewal the server
    // refuses ends the publish (the caller abandons): PUB_E_LOCK_LOST names the lock.
    StatusCode keepAlive();
    // The sealed staging (of completion mark freshMark) put in place. taken: the status when a
    // first publish finds the URL taken meanwhile.
    StatusCode finish(const std::string& freshMark, const std::function<StatusCode()>& taken);
    // A failure before finish: the staging goes.
    void abandon();

private:
    StatusCode lockTarget();
    StatusCode sayLocked(const std::vector<DavActiveLock>& locks);
    StatusCode listRecords(std::vector<swapio::Record>* out, int32_t* status);
    StatusCode renewLease(const std::string& lock);
    StatusCode lockAnswerLost();
    StatusCode lockLost(const std::string& token);

    DavPublishContext& ctx_;
    bool collection_;
    swapio::Places places_;
    DavExisting existing_;
    std::vector<swapio::Record> records_;
    swaprec::Lease lease_;
    DavLock lock_;
    DavSwapServer server_;
    bool keepStaging_ = false;   // it records a lock this publish may hold: the next writer's to remove
    int32_t listRefused_ = 0;    // the HTTP status of a listing of the parent the server refused
};
