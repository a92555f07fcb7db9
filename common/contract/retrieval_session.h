// The retrieval session "_GCB_ZOVA": the transport table and the packages retrieved through
// the call routines in one host session.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_services.h"
#include "common/contract/retrieve_records.h"

// One row of the transport table.
struct TransportRecord {
    uint64_t words[2];              // left as they are by the fill
    const char* publishWord;        // TO_ word
    const char* retrieveWord;       // FROM_ word
    const char* kindWord;
    const char* publishModule;      // 8 characters, blank-padded
    uint64_t publishState[13];      // zeroed by the fill
    const char* retrieveModule;     // 8 characters, blank-padded
    HostModule* module;             // set when the module is loaded
    RetrieveOps ops;                // filled by the module's entry
    int32_t state;
    int32_t reserved;
};
static_assert(offsetof(TransportRecord, publishWord) == 16 && offsetof(TransportRecord, retrieveWord) == 24 &&
              offsetof(TransportRecord, kindWord) == 32 && offsetof(TransportRecord, publishModule) == 40 &&
              offsetof(TransportRecord, publishState) == 48 && offsetof(TransportRecord, retrieveModule) == 152 &&
              offsetof(TransportRecord, module) == 160 && offsetof(TransportRecord, ops) == 168 &&
              offsetof(TransportRecord, state) == 320 && sizeof(TransportRecord) == 328);

constexpr int kTransportRows = 6;

struct RetrievedPackage;

// One slot of the session's entry index, by id: the entry that took the id and the retrieved
// package it came with (entry null for a package record's id).
struct EntryIndexSlot {
    RetrievedPackage* owner;
    PackageEntry* entry;
};

struct RetrievalSession {
    RetrievedPackage* packages;     // first retrieved package; new ones appended
    int32_t nextObjectId;           // numbers package records and entries
    int32_t nextPackageId;          // numbers RetrievedPackage records
    HostAllocator* pool;            // handed to every transport as its allocator
    HostTask* owner;
    HostSession* scope;             // the session's named-item scope
    void (*cleanup)();              // retCleanupSession once registered, else null
    int32_t environment;
    int32_t reserved;
    TransportRecord transports[kTransportRows];
    HostScanner* scanner;           // used by retRewriteArgument
    char* rewriteBuffer;
    int32_t rewriteCapacity;
    int32_t reserved2;
    Journal* journal;               // anonymous journal the converters report to
    HostThunk* cleanupThunk;        // the host's registration of the clean-up
    EntryIndexSlot* entryIndex;     // slot k for id k, from the pool; grows by doubling
    int64_t entryIndexCapacity;     // slots allocated
};
static_assert(offsetof(RetrievalSession, nextObjectId) == 8 && offsetof(RetrievalSession, nextPackageId) == 12 &&
              offsetof(RetrievalSession, pool) == 16 && offsetof(RetrievalSession, owner) == 24 &&
              offsetof(RetrievalSession, scope) == 32 && offsetof(RetrievalSession, cleanup) == 40 &&
              offsetof(RetrievalSession, environment) == 48 && offsetof(RetrievalSession, transports) == 56 &&
              offsetof(RetrievalSession, scanner) == 56 + 6 * 328 &&
              offsetof(RetrievalSession, rewriteBuffer) == 64 + 6 * 328 &&
              offsetof(RetrievalSession, rewriteCapacity) == 72 + 6 * 328 &&
              offsetof(RetrievalSession, journal) == 80 + 6 * 328);

struct RetrievedPackage {
    RetrievedPackage* next;
    int32_t id;
    int32_t reserved;
    PackageHandle* first;           // start of the search chain
    TransportRecord transport;      // copy of the row; owns its module handle and instance
    PackageHandle* last;            // new nested packages are linked after it
    PackageHandle* lastHolder;      // whose nested chain `last` ends, when it is a nested one
};
static_assert(offsetof(RetrievedPackage, id) == 8 && offsetof(RetrievedPackage, first) == 16 &&
              offsetof(RetrievedPackage, transport) == 24 && offsetof(RetrievedPackage, last) == 24 + 328);

inline constexpr char kSessionBlockName[] = "_GCB_ZOVA";
constexpr int32_t kSessionBlockNameLength = 9;
constexpr int32_t kRewriteInitialCapacity = 256;

// Fills the six rows of the transport table; 0.
StatusCode retFillTransportTable(TransportRecord* table);

// The session's block, or PUB_E_NO_PACKAGE. Registers the clean-up when due.
StatusCode retGetSession(RetrievalSession** out);
// The block, created and published when the session has none.
StatusCode retGetOrCreateSession(uint8_t environment, RetrievalSession** out);

// Entry lookup along one retrieved package's search chain: 1 found, 0 not found.
int32_t retFindEntry(PackageHandle** inOutPackage, PackageEntry** outEntry, int32_t id);
// True when the package record is on the retrieved package's search chain already.
bool retSearchChainHolds(const RetrievedPackage* retrieved, const PackageHandle* package);
// Finds an entry by an id argument over every retrieved package, in list order.
StatusCode retFindEntryById(RetrievalSession* session, double id, RetrievedPackage** outPackage,
                            PackageEntry** outEntry);

// Numbers a package record and then its entries from the session's object counter and records
// its entries in the session's entry index under `owner`.
void retNumberPackage(RetrievalSession* session, RetrievedPackage* owner, PackageHandle* package);

// Called by the host at session end.
void retCleanupSession();

// Passes a text through the rewriting environment's scanner (environment 'x').
StatusCode retRewriteArgument(RetrievalSession* session, const char* text, int32_t* inOutLength,
                              int32_t* outRewritten);
