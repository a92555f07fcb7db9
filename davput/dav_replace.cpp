// The WebDAV side of the staged swap: primitives over MOVE, DELETE and PROPFIND, and the order
// of a publish that takes a URL.
#include "davput/dav_replace.h"
#include "common/status.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "davput/dav_publish.h"
#include "davput/dav_staging.h"
#include "webio/dav_property_set.h"
#include "webio/dav_swap_records.h"

namespace {


std::string shownList(const std::vector<std::string>& places, size_t from) {
    std::string text;
    for (size_t i = from; i < places.size(); ++i) text += (text.empty() ? "" : ", ") + pubUrlWithoutUserInfo(places[i]);
    return text;
}

// The swap's status naming the URLs given (user information removed).
StatusCode sayUrls(Journal* journal, StatusCode status, std::initializer_list<std::string> urls) {
    std::vector<std::string> shown;
    for (const std::string& u : urls) shown.push_back(pubUrlWithoutUserInfo(u));
    return swapio::saySwapStatus(journal, status, shown);
}

}  // namespace

swapio::Seen davSeen(const DavExisting& e) {
    swapio::Seen seen = webSeenOfMarks(e.complete, e.incomplete, e.incompleteToken, e.lease);
    seen.exists = e.exists;
    return seen;
}

StatusCode DavSwapServer::probe(const std::string& place, swapio::Seen* out) {
    DavExisting e;
    if (StatusCode st = davProbeUrl(http_, place, &e)) return st;
    *out = davSeen(e);
    return 0;
}

swapio::Answer DavSwapServer::move(const std::string& from, const std::string& to, swapio::Refusal* why) {
    const std::string ifHeader = lock_.held() && from == lock_.url() ? lock_.ifHeader() : std::string();
    const bool toTarget = to == target_;
    int32_t status = 0;
    StatusCode st = 0;
    for (int attempt = 0;; ++attempt) {
        st = davSendTransfer(http_, "MOVE", from, to, false, ifHeader, &status);
        if (st != 0 || davStored(status) || !toTarget || attempt == 5 || (status != 423 && status != 412)) break;
        // A writer that locked the free URL in the moment it was free lets go on finding it gone.
        DavExisting there;
        if (status == 412 && (davProbeUrl(http_, to, &there) != 0 || davOurPackage(there, collection_))) break;
        vxSleep(50 << attempt, 0, 0);
    }
    if (st == 0 && davStored(status)) {
        if (!ifHeader.empty()) lock_.forget();   // the lock goes with the resource
        return swapio::Answer::done;
    }
    *why = {"MOVE", from, status, st, {}, {}};
    return swapio::Answer::notDone;
}

swapio::Answer DavSwapServer::remove(const std::string& place, swapio::Refusal* why) {
    int32_t status = 0;
    StatusCode st = 0;
    if (davDeleteUntilGone(http_, place, &status, &st)) return swapio::Answer::done;
    *why = {"HTTP DELETE", place, status, st, {}, {}};
    return swapio::Answer::notDone;
}

StatusCode DavSwapServer::report(const swapio::Refusal& why) {
    if (why.sendStatus == 0 && why.httpStatus == 423)
        return DavLock::sayLocked(http_, why.place, "the server refused the " + why.method + ": 423 Locked");
    return http_.report(nullptr, why.sendStatus, why.method, why.httpStatus);
}

StatusCode DavSwapServer::say(swapio::Event event, const std::vector<std::string>& places, StatusCode cause) {
    Journal* journal = http_.instance()->journal;
    const std::string& first = places.front();
    switch (event) {
        case swapio::Event::changed: return sayUrls(journal, PUB_E_DAV_CHANGED, {first});
        case swapio::Event::stopped: return sayUrls(journal, PUB_E_PUBLISH_STOPPED, {first});
        case swapio::Event::busy: {
            std::string detail = swapio::busyDetail(places.size() > 1 ? pubUrlWithoutUserInfo(places[1]) : "");
            return swapio::saySwapStatus(journal, PUB_E_BEING_REPLACED, {pubUrlWithoutUserInfo(first), detail});
        }
        case swapio::Event::setAside: return sayUrls(journal, PUB_E_OLD_SET_ASIDE, {places[0], places[1]});
        case swapio::Event::notInPlace: return sayUrls(journal, PUB_E_NOT_IN_PLACE, {places[0], places[1], places[2]});
        case swapio::Event::unknown:
            return swapio::saySwapStatus(journal, PUB_E_OUTCOME_UNKNOWN, {pubUrlWithoutUserInfo(first), shownList(places, 0)});
        case swapio::Event::asideLeft: {
            // Where it can, what stays stops reading as a package first.
            DavPropertySet set;
            set.add(davprop::kIncomplete, "left");
            set.removals = {"qel:type", "qel:complete"};
            DavRequest r(http_.request(first));
            bool marked = r && davSendProperties(http_, r.r, first, set) == 0;
            sayUrls(journal, marked ? PUB_W_DAV_DELETE_RETRY : PUB_W_DAV_OLD_LEFT, {first});
            return 0;
        }
        case swapio::Event::stagingLeft: sayUrls(journal, PUB_W_DAV_DELETE_RETRY, {first}); return 0;
        case swapio::Event::restored: sayUrls(journal, PUB_N_REPLACE_UNDONE, {places[0], places[1]}); return 0;
        case swapio::Event::orphan: sayUrls(journal, PUB_W_ASIDE_ORPHAN, {places[0], places[1]}); return 0;
        case swapio::Event::leaseDoubted:
            swapio::saySwapStatus(journal, PUB_W_LEASE_DOUBTED, {pubUrlWithoutUserInfo(first), places[1]});
            return 0;
    }
    return cause;
}

bool DavSwapServer::stopRequested() { return vxStopPending() != 0; }

DavReplace::DavReplace(DavPublishContext& ctx, const std::string& target, bool collection)
    : ctx_(ctx),
      collection_(collection),
      places_{target, webSwapPlace(target, swaprec::kDavWords.staging, ctx.token),
              webSwapPlace(target, swaprec::kDavWords.aside, ctx.token)},
      lease_(swaprec::newLease(ctx.token)),
      lock_(*ctx.http, ctx.token),
      server_(*ctx.http, lock_, collection, target) {}

StatusCode DavReplace::listRecords(std::vector<swapio::Record>* out, int32_t* status) {
    DavHttp& http = *ctx_.http;
    const std::string parent = webSwapParent(places_.target);
    DavRequest r(http.request(parent));
    if (!r) return http.failure();
    DavDocument body;
    body.reset(webSwapPropfindBody(http.session()->xml, ctx_.instance->journal));
    if (!body.d) return http.failure();
    StatusCode st = webListSwapRecords(r.r, body.d, places_.target, out, status);
    for (int attempt = 0; davAskAgain(attempt, st, *status); ++attempt)
        st = webListSwapRecords(r.r, body.d, places_.target, out, status);
    if (st != 0) return http.report(r.r, st, "HTTP PROPFIND", *status);
    return 0;
}

StatusCode DavReplace::look() {
    DavHttp& http = *ctx_.http;
    int32_t listed = 0;
    if (StatusCode st = listRecords(&records_, &listed)) return st;
    listRefused_ = listed >= 400 && listed < 500 ? listed : 0;
    if (StatusCode st = davProbeTarget(http, places_.target, collection_, &existing_)) return st;
    if (existing_.exists) return 0;
    // A parent the server does not list (403, 404) shows no records; one that answers 5xx may
    // hold a package moved aside from the empty URL: nothing is written.
    if (listed >= 500) return http.report(nullptr, 0, "HTTP PROPFIND", listed);
    // An empty URL: an interrupted replace is put right before anything else, and nothing is
    // written while the package it moved aside cannot go back.
    swapio::Seen now = davSeen(existing_);
    swapio::Repair outcome = swapio::repair(server_, places_.target, now, records_);
    records_.clear();
    if (outcome.status) return outcome.status;
    if (outcome.restored) return davProbeUrl(http, places_.target, &existing_);
    return 0;
}

StatusCode DavReplace::renewLease(const std::string& lock) {
    lease_ = swaprec::newLease(ctx_.token, lock);
    DavPropertySet set;
    set.add(davprop::kLease, swaprec::leaseText(lease_));
    DavRequest r(ctx_.http->request(places_.staging));
    if (!r) return ctx_.http->failure();
    return davSendProperties(*ctx_.http, r.r, places_.staging, set);
}

StatusCode DavReplace::sayLocked(const std::vector<DavActiveLock>& locks) {
    DavLock::sayLocked(*ctx_.http, places_.target, locks);
    const std::string shown = pubUrlWithoutUserInfo(places_.target);
    // Said once a publish, however many of its destinations meet a lock. A parent the server
    // would not list hid whatever a stopped holder left: this publish could not tell.
    if (listRefused_ != 0) {
        swapio::saySwapStatus(ctx_.instance->journal, PUB_N_LOCK_LISTING_REFUSED,
                              {pubUrlWithoutUserInfo(webSwapParent(places_.target)), std::to_string(listRefused_), shown});
    } else if (!ctx_.instance->lockHolderNoted) {
        ctx_.instance->lockHolderNoted = true;
        swapio::saySwapStatus(ctx_.instance->journal, PUB_N_LOCK_HOLDER, {});
    }
    return PUB_E_DAV_LOCKED;
}

namespace {

// A lease that may be the one of the writer that took `lock`: the lock it names, or, when it
// names none (its writer stopped between taking the lock and recording it), one whose owner
// the server does not show or shows as that writer.
bool mayOwn(const swaprec::Lease& lease, const DavActiveLock& lock) {
    if (!lease.present) return false;
    if (!lease.lock.empty()) return lease.lock == lock.token;
    return lock.owner.empty() || lock.owner.find(lease.token) != std::string::npos;
}

}  // namespace

// The LOCK's answer was lost: the server may have granted it. One the server shows as this
// publish's is held from now on; none there, the LOCK failed. One whose owner the server does not
// show (lighttpd), or locks that cannot be read, may be ours: the staging stays, and its lease,
// written before the LOCK went and naming no lock, claims such a lock for this publish, so that
// the next writer, once this one's lease is gone, takes the lock away and the staging with it
// (nothing else would ever end a lighttpd lock). Nothing more is written for it: a record that
// could be lost too would add nothing to the one there.
StatusCode DavReplace::lockAnswerLost() {
    std::vector<DavActiveLock> locks;
    const bool read = DavLock::discover(*ctx_.http, places_.target, &locks) == 0;
    bool mayBeOurs = !read;
    for (const DavActiveLock& l : locks) {
        if (l.owner.find(ctx_.token) != std::string::npos) {
            lock_.adopt(places_.target, l.token);
            return 0;
        }
        mayBeOurs = mayBeOurs || l.owner.empty();
    }
    StatusCode st = lock_.reportLost();
    if (!mayBeOurs) return st;
    keepStaging_ = true;
    sayUrls(ctx_.instance->journal, PUB_W_DAV_LOCK_LEFT, {places_.target});
    sayUrls(ctx_.instance->journal, PUB_W_DAV_DELETE_RETRY, {places_.staging});
    return st;
}

StatusCode DavReplace::lockTarget() {
    DavHttp& http = *ctx_.http;
    StatusCode st = lock_.take(places_.target, collection_, existing_.complete);
    if (st == PUB_E_OUTCOME_UNKNOWN) return lockAnswerLost();
    if (st != PUB_E_DAV_LOCKED) return st;
    std::vector<DavActiveLock> locks;
    DavLock::discover(http, places_.target, &locks);
    // The server shows the lock as this publish's own: a LOCK sent again after its first answer
    // was lost met it.
    for (const DavActiveLock& l : locks)
        if (l.owner.find(ctx_.token) != std::string::npos) {
            lock_.adopt(places_.target, l.token);
            return 0;
        }
    // A lock whose writer stopped (its lease beside the URL ran out or its process ended) is
    // taken away; one a live writer may hold never.
    bool broke = false;
    for (const DavActiveLock& l : locks) {
        bool stopped = false, live = false;
        for (const swapio::Record& r : records_) {
            if (r.role != swaprec::Role::staging || !mayOwn(r.seen.lease, l)) continue;
            (swaprec::leaseAlive(r.seen.lease) ? live : stopped) = true;
        }
        if (stopped && !live) broke = DavLock::unlock(http, places_.target, l.token) || broke;
    }
    if (broke && (st = lock_.take(places_.target, collection_, existing_.complete)) == PUB_E_OUTCOME_UNKNOWN)
        return lockAnswerLost();
    if (broke && st != PUB_E_DAV_LOCKED) return st;
    if (broke) DavLock::discover(http, places_.target, &locks);
    return sayLocked(locks);
}

StatusCode DavReplace::hold() {
    DavHttp& http = *ctx_.http;
    if (vxStopPending()) return server_.say(swapio::Event::stopped, {places_.target}, 0);
    if (existing_.exists) {
        if (StatusCode st = lockTarget()) return st;
        if (lock_.held())
            if (StatusCode st = renewLease(lock_.token())) return st;
        // What the URL holds now that other writers keep off: the package found before, or
        // another writer's doing.
        DavExisting now;
        if (StatusCode st = davProbeUrl(http, places_.target, &now)) return st;
        if (!now.exists || davSeen(now).identity != davSeen(existing_).identity)
            return davSayUrl(http, PUB_E_DAV_CHANGED, places_.target);
    }
    // What stopped publishes left beside the URL goes now.
    swapio::Seen now = davSeen(existing_);
    StatusCode st = swapio::repair(server_, places_.target, now, records_).status;
    records_.clear();
    return st;
}

StatusCode DavReplace::lockLost(const std::string& token) {
    std::string holder = "lock " + token;
    return swapio::saySwapStatus(ctx_.instance->journal, PUB_E_LOCK_LOST, {pubUrlWithoutUserInfo(places_.target), holder});
}

StatusCode DavReplace::keepAlive() {
    const std::string token = lock_.token();
    if (lock_.held() && !lock_.renew()) return lockLost(token);
    if (swaprec::renewDue(lease_)) return renewLease(lock_.held() ? lock_.token() : lease_.lock);
    return 0;
}

StatusCode DavReplace::finish(const std::string& freshMark, const std::function<StatusCode()>& taken) {
    swapio::Seen fresh;
    fresh.exists = true;
    fresh.whole = true;
    fresh.identity = freshMark;
    const std::string token = lock_.token();
    if (existing_.exists && lock_.held() && !lock_.renew(true)) {
        // The server no longer holds the lock for this publish: another writer may be at work.
        abandon();
        return lockLost(token);
    }
    return swapio::swapIn(server_, places_, davSeen(existing_), fresh, taken);
}

void DavReplace::abandon() {
    if (!keepStaging_) swapio::dropStaging(server_, places_.staging);
}
