// Entry versions every reader asks: the newest version of an entry each reader takes, by what it
// reads (the entry's kind, and for data sets the form they were stored in). A reader refuses a
// newer entry with PUB_E_ENTRY_VERSION before it opens or fetches anything. The versions that
// add a feature to a data set image are in pkgio/dataset_image.h, a queue's in
// msgformat/dataset_sections.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include "common/contract/publish_records.h"

// An entry as this system writes it when no writer raised its version for a newer form.
constexpr int32_t kHighestEntryVersion = 15;

// A package (or a nested package) whose version is this or more is stored whole as one archive
// document in a SharePoint folder.
constexpr int32_t kArchiveDocumentVersion = 20;
// The version column of the folders a SharePoint publish makes: a package folder's (below
// kArchiveDocumentVersion: its items are the entries), and an HTML set folder's, written as a
// decimal text.
constexpr int32_t kPackageFolderVersion = 10;
constexpr std::string_view kHtmlSetFolderVersion = "1.0";
static_assert(kPackageFolderVersion < kArchiveDocumentVersion);

// What a reader reads of an entry.
enum class EntryForm : uint8_t {
    File,              // a text or binary file written whole to a target
    Viewer,            // a viewer, written or read
    HtmlSet,           // the pieces of an HTML set through an entry reader
    Reference,         // a reference's text
    LibraryMember,     // an MDDB, DMDB, FDB or view member
    Catalog,
    NestedPackage,
    DataSetImage,      // a data set image (package archives, WebDAV)
    DataSetCsv,        // a data set stored as CSV text
    DataSetTransport,  // a data set or catalog in transport form (SharePoint)
    DataSetMessages,   // a data set sent in queue messages
    ArchivePart,       // a queue package sent as one archive
};

struct EntryVersionRow {
    EntryForm form;
    int32_t highest;   // the newest version read; one more is refused
};

inline constexpr EntryVersionRow kEntryVersions[] = {
    {EntryForm::File, kHighestEntryVersion},
    {EntryForm::Viewer, 30},
    {EntryForm::HtmlSet, 32},
    {EntryForm::Reference, kHighestEntryVersion},
    {EntryForm::LibraryMember, kHighestEntryVersion},
    {EntryForm::Catalog, kHighestEntryVersion},
    {EntryForm::NestedPackage, kHighestEntryVersion},
    {EntryForm::DataSetImage, 34},
    {EntryForm::DataSetCsv, kHighestEntryVersion},
    {EntryForm::DataSetTransport, 33},
    {EntryForm::DataSetMessages, 34},
    {EntryForm::ArchivePart, kHighestEntryVersion},
};

constexpr bool entryVersionsInOrder() {
    for (size_t i = 0; i < std::size(kEntryVersions); ++i)
        if (static_cast<size_t>(kEntryVersions[i].form) != i) return false;
    return true;
}
static_assert(entryVersionsInOrder(), "a row of kEntryVersions out of the enum's order");
static_assert(std::size(kEntryVersions) == static_cast<size_t>(EntryForm::ArchivePart) + 1);

// The newest version of `form` a reader takes.
constexpr int32_t entryVersionHighest(EntryForm form) { return kEntryVersions[static_cast<size_t>(form)].highest; }

// True when a reader of `form` takes an entry of `version`.
constexpr bool entryVersionRead(EntryForm form, int32_t version) { return version <= entryVersionHighest(form); }

// The newest version of an entry of `kind` that retrieveFile writes whole to a target: a text or
// binary file's, a viewer's; other kinds are written as binary whatever their version.
constexpr int32_t entryVersionWrittenWhole(int32_t kind) {
    switch (entryKindOf(kind)) {
        case ENTRY_TEXT_FILE:
        case ENTRY_BINARY_FILE: return entryVersionHighest(EntryForm::File);
        case ENTRY_VIEWER: return entryVersionHighest(EntryForm::Viewer);
        case ENTRY_PACKAGE: case ENTRY_HTML: case ENTRY_DATASET: case ENTRY_MDDB: case ENTRY_DMDB: case ENTRY_FDB:
        case ENTRY_VIEW: case ENTRY_REFERENCE: case ENTRY_CATALOG:
            break;
    }
    return std::numeric_limits<int32_t>::max();
}
