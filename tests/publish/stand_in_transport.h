// A publishing transport for the tests, registered under the module names of the network
// transports (davput, siteput, msgput): it records every call and what the host's records held.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct LocationCall {
    std::string text;
    std::vector<std::string> items;   // "code=text" per item and value, nested ones as "45/14=..."
    bool parsed = false;
};
struct PublishCall {
    std::string module;
    unsigned mode = 0;
    std::vector<int> chain;           // destination numbers in chain order
    int optionRecord = 0;             // number of the record at +0x18
    std::string archiveFileref, referenceFileref, archivePath;
    std::vector<std::pair<std::string, std::string>> requestOptions;   // +0xa4..+0xb0
    bool archiveClean = false;        // unzip -t passed on the archive while publishing
    std::string publisherUri, publisherAlias, credentialUser, credentialPassword;
    std::vector<std::vector<int>> kindFlags;   // per chained destination: flagged kinds
    std::vector<std::vector<std::string>> mimeTypes;
};
struct Log {
    std::vector<LocationCall> locations;
    std::vector<std::tuple<int, std::string, std::string>> options;   // record number, name, value
    std::vector<PublishCall> publishes;
    int freed = 0;                    // records freed
};

Log& log();
void reset();

}  // namespace standin
