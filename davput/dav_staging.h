// Where a publish writes before its package is whole, and the moves that put it in place: a
// package replacing another is written beside it under a name of the publish's own and moved
// to its URL once complete, so that the URL holds the old package or the new one, never a mix.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include "davput/dav_http.h"
#include "davput/dav_properties.h"

// 16 hexadecimal digits, new for every publish: its completion marks and its own names.
std::string davPublishToken();
// The collection holding a URL (ending in '/'); the URL's own trailing '/' does not count.
std::string davParentUrl(std::string_view url);
// A name of the publish's own beside its target: ".qelstage-TOKEN" (the package being
// written), ".qeltrash-TOKEN" (the package it replaces, on its way out).
std::string davOwnName(std::string_view role, std::string_view token);

// MOVE or COPY (depth infinity) of `from` to `to`; *httpStatus is the server's answer (a 207
// counts as 409: it did not do what was asked). A send that failed is reported; with
// mustSucceed, so is any answer but 200, 201 and 204 (423: PUB_E_DAV_LOCKED).
StatusCode davTransfer(DavHttp& http, std::string_view method, const std::string& from, const std::string& to,
                       bool overwrite, const std::string& ifHeader, int32_t* httpStatus, bool mustSucceed);

// Removes what this publish made (one more try after a pause); when the server keeps it, says
// which URL is left (PUB_W_DAV_DELETE_RETRY) and answers false.
bool davRemoveOwn(DavHttp& http, const std::string& url);

// What the URL holds now (PROPFIND depth 0), for the checks before a package is moved.
StatusCode davProbeUrl(DavHttp& http, const std::string& url, DavExisting* out);
// The same for the URL a publish is to write, when it decides whether that holds one of our
// packages (a collection or an archive resource): what is not is looked at twice, a moment
// apart, since a package being moved away can show for an instant without its properties.
StatusCode davProbeTarget(DavHttp& http, const std::string& url, bool collection, DavExisting* out);
// Journals `status` with the URL (user information removed) as its one insertion.
StatusCode davSayUrl(DavHttp& http, StatusCode status, const std::string& url, int32_t severity = 4);

struct DavPublishContext;
class DavLock;

// One of our packages: a collection of type "package", or an archive resource.
bool davOurPackage(const DavExisting& e, bool collection);
// Marks what this publish writes in place as not whole (qel:incomplete = the token); a copy of
// a package, or one moved aside, also loses the type and mark it had.
StatusCode davMarkIncomplete(DavPublishContext& ctx, const std::string& url, bool dropOldMark);
// Puts the finished package at `target`, which held nothing when the publish began: a MOVE that
// does not overwrite, so that of two writers creating it the second is told (`taken` says how
// when the URL holds something now). The staging goes on any failure.
StatusCode davMoveIn(DavPublishContext& ctx, const std::string& staging, const std::string& target,
                     const std::function<StatusCode()>& taken);
// Puts the finished package in place of the one found when the publish began (its mark
// `expected`): that one is moved aside (checked to be the one found, else moved back), the new
// one moved to the URL, and the old one removed. The URL holds nothing in between, never a
// mix; a failure moves the old one back and removes the staging.
StatusCode davSwapIn(DavPublishContext& ctx, DavLock& lock, const std::string& staging, const std::string& target,
                     const std::string& expected, bool collection);
