// CSV data set names and load options.
#include "webio/csv_options.h"
#include "common/host_services.h"
#include "pkgio/csv_loader.h"
#include "pkgio/dataset_image_reader.h"
#include "common/status.h"

// Settles a CSV entry's data set name and load options; the entry's name length is passed less 4
// to leave out ".csv", so "sales.csv" counts 5 of its 9.
StatusCode webCsvDataSetName(const PackageEntry& entry, int32_t nameLength, const char* name,
                             DataSetMemberName& out) {
    return pkgDataSetTargetName(entry, entry.nameLength - 4, nameLength, name, out);
}

void webCsvOptions(DavEntry* e, uint8_t& separator, uint32_t& flags) {
    if (!e->csvSeparator) return;
    if (separator) vxMessageIssue(PUB_N_CSV_SEPARATOR, {});
    if (flags & (kCsvLoadNoNames | kCsvLoadNoLabels)) vxMessageIssue(PUB_N_CSV_FLAGS, {});
    // Of the caller's flags only the no-truncation bit survives the mask.
    flags = static_cast<uint32_t>(e->csvFlags) | (flags & kCsvLoadNoTruncation);
    separator = e->csvSeparator;
}
