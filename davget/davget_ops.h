// The retrieval table's routines of davget and the steps they share.
#pragma once
#include <string>
#include "webio/web_entries.h"
#include "webio/dav_records.h"

StatusCode davgetInstantiate(HostAllocator* allocator, void* operations, void* reserved1, void* reserved2);
StatusCode davgetOpenLocation(void* instance, void** outLocation, const char* text, int32_t length);
StatusCode davgetSetOption(void* instance, void** inOutOptions, const char* name, int32_t nameLength,
                           const char* value, int32_t valueLength);
StatusCode davgetOpenPackage(void* instance, void* location, void* options, PackageHandle** out);
StatusCode davgetOpenNestedPackage(void* instance, PackageEntry* entry, PackageHandle** out);
StatusCode davgetRetrieveDataSet(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name);
StatusCode davgetOpenEntryReader(void* instance, PackageEntry* entry, EntryReaderOps* ops, void** outReader);
StatusCode davgetRetrieveFile(void* instance, PackageEntry* entry, int32_t targetLength, const char* target,
                              int32_t targetKind);
StatusCode davgetRetrieveMember(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                const char* name);
StatusCode davgetRetrieveReference(void* instance, PackageEntry* entry, uint32_t* outKind, char** outText);
StatusCode davgetRetrieveCatalog(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name);
StatusCode davgetRetrieveViewer(void* instance, PackageEntry* entry, EntryReaderOps* ops, int32_t targetLength,
                                const char* target, int32_t targetKind, void** outReader);
StatusCode davgetDeletePackage(void* instance, PackageHandle* package, void* arg1, void* arg2);
StatusCode davgetClosePackage(void* instance, PackageHandle* package, void* arg1, void* arg2);
StatusCode davgetDeleteAtLocation(void* instance, const char* text, int32_t length, void* options);
StatusCode davgetTerminate(void* instance);

void davgetFreeLocation(DavgetInstance* instance, DavLocation* location);

// Record release (under the hold flag); an entry's nested package goes with it.
void davgetFreePackage(DavgetInstance* instance, DavPackage* package, HostAllocator* allocator);
void davgetFreeEntry(DavgetInstance* instance, DavEntry* entry, HostAllocator* allocator);
void davgetFreeOptions(DavOptions* options);

// The two PROPFINDs and the records they give; also for nested packages.
StatusCode davgetLoadPackage(DavgetInstance* instance, DavPackage* package);
// The PROPFIND body asking for every property (the caller releases it); null on failure.
XmlDocument* davgetAllpropBody(DavgetInstance* instance);

// ---- archive resources, read through zipget ----
// Downloads the package URL into a temporary package file and opens it through zipget.
StatusCode davgetOpenArchivePackage(DavgetInstance* instance, DavPackage* package);
// The davget package behind a zipget package opened on its behalf, or null.
inline DavPackage* davgetForwarded(PackageHandle* p) { return p && p->forward ? webPackage(p->forward) : nullptr; }
inline DavPackage* davgetForwardedEntry(PackageEntry* e) { return e ? davgetForwarded(e->package) : nullptr; }
// zipget's table for a forwarded package.
RetrieveOps& davgetZipOps(DavgetInstance* instance);
// Removes and unassigns the temporary package file of an archive resource.
void davgetRemoveTempFile(DavPackage* package);

// A catalog resource imported into a new catalog under the name.
StatusCode davgetImportCatalog(DavgetInstance* instance, DavEntry* entry, const char* libref8, const std::string& name);

// A data set image resource fetched and walked into a new data set.
StatusCode davgetLoadDataSetImage(DavgetInstance* instance, PackageEntry* entry, const char* libref8,
                                  int32_t nameLength, const char* name);
