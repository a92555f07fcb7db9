// The SharePoint side of the staged swap: renames checked in their reply, removals by ID,
// items read back by their path, and what stopped publishes left beside a target.
#include "siteput/site_swap.h"
#include <cstdlib>
#include "common/name_rules.h"
#include "common/url.h"
#include "common/status.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "siteput/site_reply_status.h"
#include "webio/site_mark.h"
#include "webio/site_columns.h"

// Carries out the swap machine's probes, renames and removals on SharePoint and answers each
// change with done or with a filled Refusal. items_ remembers each place's item as last read or
// left; move and remove send from that memory and probe only a place it lacks, so it must be
// updated or erased after each change. held_ keeps what a failed send said until report passes it
// on or the next send forgets it. siteputLookAtTarget repairs leftovers through the same server
// object, and siteputKeepAlive renews the lease while items are written.
swapio::Seen siteputSeen(const SiteItemState& item) {
    swapio::Seen seen;
    seen.exists = item.exists;
    seen.identity = item.id;
    int64_t entries = 0;
    SiteMark mark = siteMarkRead(!item.mark.empty(), item.mark, &entries);
    seen.whole = mark == SiteMark::complete;
    seen.incomplete = mark == SiteMark::incomplete;
    seen.lease = siteMarkLease(item.mark);
    return seen;
}

// The pointer goes into the map: it stays good while other places come and go, but dies when this
// place is erased.
SiteItemState* SiteSwapServer::known(const std::string& place) {
    auto it = items_.find(place);
    return it == items_.end() ? nullptr : &it->second;
}

StatusCode SiteSwapServer::probe(const std::string& place, swapio::Seen* out) {
    SiteItemState item;
    // A failed read leaves both items_ and *out as they were; an item that is absent is a
    // successful probe with exists false.
    if (StatusCode st = siteputReadItem(ctx_, place, &item)) return st;
    if (item.exists) items_[place] = item;
    else items_.erase(place);
    *out = siteputSeen(item);
    return 0;
}

swapio::Answer SiteSwapServer::move(const std::string& from, const std::string& to, swapio::Refusal* why) {
    *why = {"UpdateListItems", from, 0, 0, {}, {}};
    SiteItemState* item = known(from);
    swapio::Seen seen;
    if (!item && (probe(from, &seen) != 0 || !(item = known(from)))) {
        why->code = sitecode::kGoneText;
        why->text = "the item is not there";
        return swapio::Answer::notDone;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    // Only the staging on its way to the target takes these fields. Other renames, such as moving
    // the old package aside, change just the name.
    if (from == staging_ && to == target_) fields = moveInFields_;
    // Only the last segment is sent, so "Docs/Pkg" becomes "Pkg": the rename stays within the
    // parent folder.
    fields.emplace_back(folder_ ? "BaseName" : "FileLeafRef", std::string(pubLastSegment(to)));
    ItemReply reply;
    // Cleared before the send so that a later report can't pass on what an earlier call said.
    held_.forget();
    StatusCode st = siteputSendItem(ctx_, "Update", from, *item, fields, &reply, &held_);
    // A refusal with SharePoint's code (in a reply or in a fault), or no answer: read back.
    if (reply.reply.hasCode) {
        why->code = reply.reply.errorCode;
        why->text = reply.reply.errorText;
        return swapio::Answer::notDone;
    }
    // Comes after the code check, so sendStatus is set only when the server gave no code; report
    // relies on that to choose its message.
    if (st != 0) {
        why->sendStatus = st;
        return swapio::Answer::notDone;
    }
    // The server's row must show the new name: one that answers success and keeps the name
    // did not move anything.
    const std::string wanted = siteputKey(siteputServerPath(ctx_, to));
    if (!reply.row || !siteNameIs(reply.fileRef.data(), static_cast<int64_t>(reply.fileRef.size()), wanted)) {
        why->code.clear();   // no error code: the reply's row is the refusal
        why->text = "the server answered success, but its reply names the item " +
                    (reply.row ? reply.fileRef : std::string("nowhere")) + ", not " + wanted;
        items_.erase(from);   // its version moved on
        return swapio::Answer::notDone;
    }
    // Copied before the erase below destroys what item points to. The ID carries over, while the
    // version comes from the reply, since the next update of this item must send the new one.
    SiteItemState moved = *item;
    moved.version = reply.version;
    for (const auto& [name, value] : fields)
        if (name == siteColumn(SiteColumn::subType)) moved.mark = value;
    items_.erase(from);
    items_[to] = moved;
    return swapio::Answer::done;
}

swapio::Answer SiteSwapServer::remove(const std::string& place, swapio::Refusal* why) {
    *why = {"UpdateListItems", place, 0, 0, {}, {}};
    swapio::Seen seen;
    SiteItemState* item = known(place);
    // A probe that worked and found nothing means the place is already empty, which is all a
    // removal wants.
    if (!item && probe(place, &seen) == 0 && !(item = known(place))) return swapio::Answer::done;
    if (!item) return swapio::Answer::notDone;
    ItemReply reply;
    held_.forget();
    StatusCode st = siteputSendItem(ctx_, "Delete", place, *item, {}, &reply, &held_);
    // An item the server says is gone counts as removed. Such an answer may come with a failed
    // send status, so the next check lets it through by testing hasCode as well.
    if (reply.reply.hasCode && reply.reply.errorValue != sitecode::kGone) {
        why->code = reply.reply.errorCode;
        why->text = reply.reply.errorText;
        return swapio::Answer::notDone;
    }
    if (st != 0 && !reply.reply.hasCode) {
        why->sendStatus = st;
        return swapio::Answer::notDone;
    }
    items_.erase(place);
    return swapio::Answer::done;
}

StatusCode SiteSwapServer::report(const swapio::Refusal& why) {
    if (why.sendStatus != 0) {
        // The status is journaled only when the send left no entries of its own; otherwise the
        // held ones already tell of the failure.
        if (held_.empty()) pubJournalMessage(ctx_.instance->journal, 4, why.sendStatus);
        held_.pass(ctx_.instance->journal);
        return siteputJournalStatus(ctx_.instance);
    }
    // An empty code without a send status is how move marks a reply whose row lacks the new name.
    if (why.code.empty())
        return swapio::saySwapStatus(ctx_.instance->journal, PUB_E_SITE_NOT_RENAMED, {siteputShownUrl(ctx_, why.place), why.text});
    // Read as unsigned because codes such as 0x8107090D exceed a signed 32-bit number. Text that
    // is not hexadecimal, like "Unknown", gives 0.
    int32_t code = static_cast<int32_t>(std::strtoul(why.code.c_str(), nullptr, 16));
    return swapio::saySwapStatus(ctx_.instance->journal,
                                 sitecode::otherWriter(code) ? PUB_E_SITE_CONFLICT : PUB_E_SITE_UPDATE_ITEM,
                                 {siteputShownUrl(ctx_, why.place), why.code, why.text});
}

// Each event needs its places in a set order: the first is the item concerned, setAside needs two,
// notInPlace three, and busy takes a second if there is one. Failures return the issued status;
// events that only warn or inform return 0, so the publish goes on.
StatusCode SiteSwapServer::say(swapio::Event event, const std::vector<std::string>& places, StatusCode cause) {
    auto url = [&](size_t i) { return siteputItemUrl(ctx_, places[i]); };
    auto issue = [&](StatusCode status, const std::vector<std::string>& texts) {
        return swapio::saySwapStatus(ctx_.instance->journal, status, texts);
    };
    switch (event) {
        case swapio::Event::changed:
            return issue(PUB_E_SITE_CHANGED, {url(0), "the package moved aside is not the one this publish found there"});
        case swapio::Event::stopped: return issue(PUB_E_PUBLISH_STOPPED, {url(0)});
        case swapio::Event::busy:
            return issue(PUB_E_BEING_REPLACED, {url(0), swapio::busyDetail(places.size() > 1 ? url(1) : "")});
        case swapio::Event::setAside: return issue(PUB_E_OLD_SET_ASIDE, {url(0), url(1)});
        case swapio::Event::notInPlace: return issue(PUB_E_NOT_IN_PLACE, {url(0), url(1), url(2)});
        case swapio::Event::unknown: {
            std::string all;
            for (size_t i = 0; i < places.size(); ++i) all += (i ? ", " : "") + url(i);
            return issue(PUB_E_OUTCOME_UNKNOWN, {url(0), all});
        }
        case swapio::Event::asideLeft:
        case swapio::Event::stagingLeft:
            issue(PUB_W_SITE_LEFT_BEHIND, {url(0), "", "it could not be removed"});
            return 0;
        case swapio::Event::restored: issue(PUB_N_REPLACE_UNDONE, {url(0), url(1)}); return 0;
        case swapio::Event::orphan: issue(PUB_W_ASIDE_ORPHAN, {url(0), url(1)}); return 0;
        // The second entry is shown as it stands, not turned into a URL.
        case swapio::Event::leaseDoubted: issue(PUB_W_LEASE_DOUBTED, {url(0), places[1]}); return 0;
    }
    return cause;
}

bool SiteSwapServer::stopRequested() { return vxStopPending() != 0; }

StatusCode siteputLookAtTarget(SiteItemContext& ctx, SiteSwapServer& server, const std::string& target,
                               SiteItemState* existing) {
    std::vector<swapio::Record> records;
    if (StatusCode st = siteputListRecords(ctx, pubParentFolder(target), pubLastSegment(target), &records)) return st;
    swapio::Seen now;
    if (StatusCode st = server.probe(target, &now)) return st;
    const swapio::Repair outcome = swapio::repair(server, target, now, records);
    if (outcome.status) return outcome.status;
    // now was read before the repair. Once a package has been put back, it must be read again, or
    // the target would still look empty and *existing would say so.
    if (outcome.restored && server.probe(target, &now) != 0) return siteputJournalStatus(ctx.instance);
    const SiteItemState* item = server.known(target);
    *existing = item && now.exists ? *item : SiteItemState{};
    return 0;
}

StatusCode siteputKeepAlive(SiteItemContext& ctx) {
    SiteLease* l = ctx.lease;
    // Does nothing without a lease, without a folder to mark, or before renewal is due, so it can
    // be called for each item.
    if (!l || !l->folder || !swaprec::renewDue(l->lease)) return 0;
    // A renewal the server refuses (the folder changed meanwhile) ends the publish at once.
    swaprec::Lease next = swaprec::newLease(ctx.token);
    if (StatusCode st = siteputSetMark(ctx, l->path, *l->folder, siteMarkWriting(next))) return st;
    // Replaced only after the server took the new mark, so the lease held here matches the last
    // one known to be written.
    l->lease = next;
    return 0;
}
