// Entry-filter expressions: any text compiles or fails cleanly (nothing left allocated on
// failure), and a compiled filter matches package and entry records without reading past
// their texts.
#include <cstring>
#include "viewer/entry_filter.h"
#include "viewer/entry_select.h"
#include "common/name_value.h"
#include "tests/fuzz/fuzz_host.h"
#include "common/contract/publish_records.h"

// Compiles the input as a filter and, if that works, runs it against one fixed entry and one fixed
// package. Match results are ignored, since only crashes, bad frees and leaks count here. Filter
// and name/value list draw on one counting allocator, so both must be freed before the final check
// that it is empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    HostControlBlock* control = fuzzHost().control();
    FuzzAllocator allocator;
    EntryFilter* filter = nullptr;
    StatusCode st =
        viewerFilterCompile(&allocator, reinterpret_cast<const char*>(data), static_cast<int32_t>(size), &filter);
    if (st != VX_OK) {
        // A failed compile must leave the pointer null as well as free its partial work, as
        // nothing is freed here.
        if (filter) std::abort();
        allocator.expectEmpty();
        return 0;
    }
    static char description[] = "Quarterly report", mime[] = "text/plain", abstract[] = "Sales and costs";
    PublishPackage package{};
    package.description = description;
    package.descriptionLength = static_cast<int32_t>(std::strlen(description));
    package.abstract = abstract;
    package.abstractLength = static_cast<int32_t>(std::strlen(abstract));
    PublishEntry entry{};
    entry.kind = ENTRY_TEXT_FILE;
    entry.description = description;
    entry.descriptionLength = package.descriptionLength;
    entry.mimeType = mime;
    entry.mimeTypeLength = static_cast<int32_t>(std::strlen(mime));
    NameValuePair* pairs = nullptr;
    const char text[] = "AUTHOR=Ann TEAM=(red blue) KIND=doc";
    // The terminating NUL is left out, giving 35 characters.
    int32_t length = static_cast<int32_t>(sizeof text - 1);
    if (pubParseNameValueList(&pairs, control->locale->sessionEncoding, text, &length, kSelectParseFlags, &allocator) != VX_OK)
        std::abort();
    viewerFilterMatch(filter, pairs, &entry, kEntryFilterFields, kFilterFieldCount);
    viewerFilterMatch(filter, pairs, &package, kPackageFilterFields, kFilterFieldCount);
    // A null list covers a record without name/value pairs, so a filter naming AUTHOR, say, has no
    // list to search.
    viewerFilterMatch(filter, nullptr, &entry, kEntryFilterFields, kFilterFieldCount);
    viewerFilterFree(filter);
    pubFreeNameValueList(pairs, &allocator);
    // Reached only by compiled filters; a block still held by either the filter or the pairs
    // aborts.
    allocator.expectEmpty();
    return 0;
}
