// CSV data set names and load options.
#include "webio/csv_options.h"
#include <algorithm>
#include <cstring>
#include "common/host_services.h"
#include "pkgio/csv_loader.h"
#include "common/status.h"

void webDropGeneration(std::string& name) {
    if (name.size() > 4 && name[name.size() - 4] == '#' &&
        std::all_of(name.end() - 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        name.resize(name.size() - 4);
}

DataSetMemberName webMemberName(const std::string& name) {
    DataSetMemberName member{};
    member.length = static_cast<uint16_t>(name.size());
    std::memset(member.name, ' ', sizeof member.name);
    std::memcpy(member.name, name.data(), name.size());
    return member;
}

void webCsvOptions(DavEntry* e, uint8_t& separator, uint32_t& flags) {
    if (!e->csvSeparator) return;
    if (separator) vxMessageIssue(PUB_N_CSV_SEPARATOR, {});
    if (flags & (kCsvLoadNoNames | kCsvLoadNoLabels)) vxMessageIssue(PUB_N_CSV_FLAGS, {});
    flags = static_cast<uint32_t>(e->csvFlags) | (flags & kCsvLoadNoTruncation);
    separator = e->csvSeparator;
}
