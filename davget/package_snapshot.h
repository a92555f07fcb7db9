// What a package's listing said when it was opened, so that what is read later is known to
// come from that package and not from one that replaced it meanwhile: the package's completion
// mark, the entity tag of each member resource, the mark of each nested package.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include "davget/dav_get_http.h"
#include "webio/multistatus.h"

struct DavReadAhead;

struct DavSnapshot {
    std::string mark;   // the package's completion mark; empty: written before marks
    std::unordered_map<std::string, std::string> etags;         // member URL -> its entity tag
    std::unordered_map<std::string, int64_t> lengths;           // member URL -> the length listed
    std::unordered_map<std::string, std::string> nestedMarks;   // nested package URL -> its mark
    // A server whose GET replies carry no entity tag: the package is listed again once every
    // member resource was read, rather than after each one.
    std::unordered_set<std::string> members;   // member resources (not collections) listed
    std::unordered_set<std::string> read;      // of those, the ones read
    bool unproved = false;                     // a body read since the last listing, without its tag
    std::shared_ptr<DavReadAhead> readAhead;   // bodies fetched ahead (davget/read_ahead.h)
};

// The package's snapshot, made on first use; null without memory.
DavSnapshot* davgetSnapshot(DavPackage* pkg);
void davgetFreeSnapshot(DavPackage* pkg);

// The qel:complete, qel:type and qel:incomplete properties of a response.
std::string_view davgetCompleteMark(const DavReplyResponse& r);
std::string_view davgetTypeOf(const DavReplyResponse& r);
bool davgetMarkedIncomplete(const DavReplyResponse& r);

// Keeps what a listing said of a member at `url`: its entity tag and length, and for a nested
// package collection its completion mark.
void davgetRememberMember(DavPackage* pkg, const std::string& url, const DavReplyResponse& r);

// Sets the insertions of PUB_E_PACKAGE_INCOMPLETE (the URL, why) and returns it.
StatusCode davgetIncomplete(std::string_view url, std::string_view why);

// After a GET of the member at `url` answered 2xx: 0 when the body came from the package that
// was opened (the entity tags agree, or the package still carries the mark it had); else
// PUB_E_PACKAGE_INCOMPLETE. A package without a mark is taken as it always was. A body without
// an entity tag to compare is proved with the others when the last unread member is read: one
// depth-1 listing must show the mark and every member the package was opened with.
// `etag`: the entity tag the GET's answer carried, if any.
StatusCode davgetCheckStillThere(DavGetHttp& http, const DavPackage* pkg, std::string_view url,
                                 std::optional<std::string_view> etag);

// The length the package's listing gave the resource at `url`, or -1.
int64_t davgetListedLength(const DavPackage* pkg, std::string_view url);
