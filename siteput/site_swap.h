// The SharePoint side of the staged swap (webio/swap_machine.h): places are list-relative paths
// of a folder or document beside the target; a move is an UpdateListItems rename (BaseName or
// FileLeafRef) of the item by its ID and the version this publish last saw, checked in the
// reply's row, which must show the new name; a removal deletes by ID and FileRef. Items are
// told apart by their IDs, which a rename keeps.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>
#include "siteput/siteput_internal.h"
#include "webio/swap_machine.h"
#include "webio/held_journal.h"

class SiteSwapServer : public swapio::Transport {
public:
    SiteSwapServer(SiteItemContext& ctx, bool folder, std::string target, std::string staging)
        : ctx_(ctx), folder_(folder), target_(std::move(target)), staging_(std::move(staging)) {}
    // Fields the staging takes as it becomes the target (its completion mark, its type).
    void moveInFields(std::vector<std::pair<std::string, std::string>> fields) { moveInFields_ = std::move(fields); }
    // The item at a place as this publish last saw or left it.
    SiteItemState* known(const std::string& place);

    StatusCode probe(const std::string& place, swapio::Seen* out) override;
    swapio::Answer move(const std::string& from, const std::string& to, swapio::Refusal* why) override;
    swapio::Answer remove(const std::string& place, swapio::Refusal* why) override;
    StatusCode report(const swapio::Refusal& why) override;
    StatusCode say(swapio::Event event, const std::vector<std::string>& places, StatusCode cause) override;
    bool stopRequested() override;

private:
    SiteItemContext& ctx_;
    bool folder_;
    std::string target_, staging_;
    std::vector<std::pair<std::string, std::string>> moveInFields_;
    std::map<std::string, SiteItemState> items_;
    // What the last move or removal said of its failure: it reaches the journal only when the
    // refusal stands (a read-back may show the change made).
    HeldJournal held_;
};

// What an item is, as the swap machine compares packages.
swapio::Seen siteputSeen(const SiteItemState& item);

// What stopped publishes left beside the target (own names of its parent folder), put right:
// an empty target gets back what an interrupted replace moved aside; dead writers' stagings
// go. *existing: what the target holds then. PUB_E_BEING_REPLACED when a live writer is between
// its moves, PUB_E_OLD_SET_ASIDE when a package moved aside cannot be put back.
StatusCode siteputLookAtTarget(SiteItemContext& ctx, SiteSwapServer& server, const std::string& target,
                               SiteItemState* existing);

// Keeps the lease of the folder being written (its "writing" mark) renewed while items go; a
// renewal refused (another writer changed the folder) or not known to be made is the publish's
// failure.
StatusCode siteputKeepAlive(SiteItemContext& ctx);
