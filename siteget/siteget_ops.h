// The retrieval table's routines of siteget and the steps they share.
#pragma once
#include <string>
#include "siteget/siteget_records.h"

StatusCode sitegetInstantiate(HostAllocator* allocator, void* operations, void* reserved1, void* reserved2);
StatusCode sitegetOpenLocation(void* instance, void** outLocation, const char* text, int32_t length);
StatusCode sitegetSetOption(void* instance, void** inOutOptions, const char* name, int32_t nameLength,
                            const char* value, int32_t valueLength);
StatusCode sitegetOpenPackage(void* instance, void* location, void* options, PackageHandle** out);
StatusCode sitegetOpenNestedPackage(void* instance, PackageEntry* entry, PackageHandle** out);
StatusCode sitegetRetrieveDataSet(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                  const char* name);
StatusCode sitegetOpenEntryReader(void* instance, PackageEntry* entry, EntryReaderOps* ops, void** outReader);
StatusCode sitegetRetrieveFile(void* instance, PackageEntry* entry, int32_t targetLength, const char* target,
                               int32_t targetKind);
StatusCode sitegetRetrieveMember(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name);
StatusCode sitegetRetrieveReference(void* instance, PackageEntry* entry, uint32_t* outKind, char** outText);
StatusCode sitegetRetrieveViewer(void* instance, PackageEntry* entry, EntryReaderOps* ops, int32_t targetLength,
                                 const char* target, int32_t targetKind, void** outReader);
StatusCode sitegetDeletePackage(void* instance, PackageHandle* package, void* arg1, void* arg2);
StatusCode sitegetClosePackage(void* instance, PackageHandle* package, void* arg1, void* arg2);
StatusCode sitegetTerminate(void* instance);

void sitegetFreeLocation(SiteGetInstance* instance, SiteLocation* location);
// Reads the package item and its entries (or the archive it is stored as).
StatusCode sitegetReadPackage(SitePackage* package);

// ---- packages stored as one archive, read through zipget ----
RetrieveOps& sitegetZipOps(SiteGetInstance* instance);
StatusCode sitegetOpenArchivePackage(SitePackage* package);
void sitegetRemoveTempFile(SitePackage* package);
// The entry belongs to a package zipget opened on siteget's behalf.
inline bool sitegetForwarded(PackageEntry* e) { return e && e->package && e->package->forward; }

// The siteget package an entry belongs to.
inline SitePackage* sitegetPackageOf(PackageEntry* e) { return sitePackage(e->package); }
