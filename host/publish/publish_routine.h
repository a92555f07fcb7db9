// The host's package-publishing routine: builds the publish request, the package and its entries
// of every kind from a description, and drives a publishing transport through its PublishOps.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/status.h"

namespace qelhost {
class HostRuntime;
}

namespace qelhost::publish {

struct HtmlPieceSpec {
    std::string path;
    int32_t sourceKind = 1;       // 1 physical path, 2 fileref name
    std::string url{};
    std::string encoding{};
    int32_t encodingOffset = 0;
    std::string mimeType{};       // frameset pieces
};

struct PackageSpec;

// One entry; which fields count depends on the kind (EntryKind values).
struct EntrySpec {
    int32_t kind = 0;
    std::string description;
    std::string nameValue;
    std::string mimeType;
    int32_t version = 0;
    // text and binary files, viewers
    std::string path;
    int32_t sourceKind = 1;       // 1 physical path, 2 fileref name, 4 CSV file
    std::string fileref;
    std::string folder;
    std::string destinationName;
    uint8_t csvSeparator = 0;
    int32_t csvFlags = 0;
    // viewers
    int32_t viewerKind = 1;
    std::string encoding;
    int32_t encodingOffset = 0;
    int32_t encodingOffset2 = 0;
    // data sets, library members, catalogs
    std::string libref;
    std::string member;
    std::string options;
    bool asCsv = false;
    int32_t optionFlags = 0;
    // references
    int32_t referenceKind = 0;
    std::string reference;
    // nested packages
    std::shared_ptr<PackageSpec> nested;
    std::string nestedName;
    // HTML sets
    std::vector<HtmlPieceSpec> bodies;
    std::vector<HtmlPieceSpec> framesets;
    HtmlPieceSpec frame, contents, pages;
};

struct PackageSpec {
    std::string description;
    std::string abstract;
    std::string nameValue;
    double expiration = 0;
    std::vector<EntrySpec> entries;
};

struct PublishSpec {
    std::string to = "ARCHIVE";                                 // transport word
    std::vector<std::pair<std::string, std::string>> options;   // NAME=VALUE, one setOption each
    uint32_t mode = 0;                                          // PublishMode
    bool returnLocation = false;                                // slot 4 in place of slot 3
    bool keepArchiveFilerefs = false;   // leave the result filerefs assigned (their files stay until session end)
};

struct PublishOutcome {
    StatusCode status = 0;
    std::string failedStep;          // "instantiate", "setOption NAME", "publish"
    std::string message;             // the status's message text
    std::string archiveName;         // the package's archive file name
    std::string archivePath;         // archive mode results
    std::string referencePath;
    std::string publishedLocation;
    std::string locationUrl;
    std::string returnedLocation;    // slot 4
    std::string transportWord;
    std::vector<std::pair<std::string, std::string>> referenceOptions;
};

// The module that publishes for a transport word (ARCHIVE, WEBDAV, SHAREPOINT, QUEUE); empty
// for an unknown word.
std::string transportModule(std::string_view word);

// Loads the transport by its module name through the host, runs instantiate, setOption per
// option, publish (or publishReturnLocation), freeDestination and terminate, and frees every
// result field the transport handed back. The status is also in outcome->status.
StatusCode publishPackage(HostRuntime& runtime, const PackageSpec& package, const PublishSpec& spec,
                          PublishOutcome* outcome);

}  // namespace qelhost::publish
