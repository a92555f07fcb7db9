// Entry selection: applies an entry filter to the entries or nested packages of a publish
// package, on one level or down through nested packages.
#pragma once
#include <cstdint>
#include "viewer/entry_filter.h"

struct PublishPackage;
struct PublishEntry;

constexpr uint32_t kSelectDeep = 0x80000000u;   // go down through nested packages
constexpr uint32_t kSelectSelf = 0x40000000u;   // viewerSelectPackages: test the package itself
constexpr uint32_t kSelectParseFlags = 0x80000000u;   // names upper-cased (what the viewer passes)

// The result is an array of exactly *count record pointers from the allocator (the caller
// frees count * 8 bytes); an empty selection is null and 0. The filter is compiled with the
// control block's request allocator.
StatusCode viewerSelectEntries(PublishPackage* package, const char* filter, int32_t filterLength, uint32_t mode,
                               uint32_t parseFlags, HostAllocator* allocator, int32_t* count, PublishEntry*** entries);
StatusCode viewerSelectPackages(PublishPackage* package, const char* filter, int32_t filterLength, uint32_t mode,
                                uint32_t parseFlags, HostAllocator* allocator, int32_t* count,
                                PublishPackage*** packages);

// Workers over a compiled filter (a null filter selects every record looked at).
StatusCode viewerSelectEntriesWithFilter(PublishPackage* package, const EntryFilter* filter, uint32_t mode,
                                         uint32_t parseFlags, HostAllocator* allocator, int32_t* count,
                                         PublishEntry*** entries);
StatusCode viewerSelectPackagesWithFilter(PublishPackage* package, const EntryFilter* filter, uint32_t mode,
                                          uint32_t parseFlags, HostAllocator* allocator, int32_t* count,
                                          PublishPackage*** packages);

// The parsed name/value chain of a record, parsed on first use and kept in the record.
StatusCode viewerPackagePairs(PublishPackage* package, uint32_t parseFlags, HostAllocator* allocator,
                              const NameValuePair** out);
StatusCode viewerEntryPairs(PublishEntry* entry, uint32_t parseFlags, HostAllocator* allocator,
                            const NameValuePair** out);

// Chains cached in the records belong to the allocator that parsed them and must not outlive
// it: whoever selects or renders frees them when the publish or rendering ends. A mark records
// which records of a tree had no cached chain, so that only the chains parsed after it are
// released (viewerReleasePairsSince): a caller never frees chains it did not parse.
struct ParsedPairsMark {
    HostAllocator* allocator;    // the allocator of the mark itself
    void** fields;               // the cached-chain fields (NameValuePair**) empty at the mark
    int32_t count;
    int32_t capacity;
};
StatusCode viewerMarkUnparsedPairs(PublishPackage* package, HostAllocator* allocator, ParsedPairsMark* mark);
void viewerReleasePairsSince(ParsedPairsMark* mark, HostAllocator* pairsAllocator);
