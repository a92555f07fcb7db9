// The bodies of a package's next small files, fetched on a few connections of their own while
// the caller writes the current one: a caller that reads a package's files in order waits for
// one round trip at a time no longer. A body fetched ahead is handed over only as the GET of
// its own would be (answered 200, at the listed length, proved against the package's listing);
// anything else is asked for again in the caller's thread, which says what failed.
#pragma once
#include "common/services/shared_types.h"
#include "webio/dav_records.h"

// The body of the package member `e` into `sink` (its final call included), and the check that
// it came from the package opened; `kept` as for DavGetHttp::get. Starts the fetches of the
// files after it.
StatusCode davgetFetchMember(DavgetInstance* inst, DavEntry* e, BodySink* sink, const StatusCode* kept);

// Ends the package's fetches (the running ones are waited for) and drops what they kept.
void davgetStopReadAhead(DavPackage* pkg);
