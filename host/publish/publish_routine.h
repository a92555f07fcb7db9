// The host's package-publishing routine: builds the publish request, the package and its entries
// of every kind from a description, and drives a publishing transport through its PublishOps.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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
    int32_t encodingOffset = 0;   // 0: where the piece's file names its charset, when it names `encoding`
    std::string mimeType{};       // frameset pieces
};

struct PackageSpec;

struct HtmlSetSpec {
    std::vector<HtmlPieceSpec> bodies;
    std::vector<HtmlPieceSpec> framesets;
    HtmlPieceSpec frame, contents, pages;
    std::string setName;          // folder of the set (collection transports)
    bool setFolder = false;       // give the set a generated folder when it has no name
};

// A part most values never use: made when first written, copied with its owner.
template <class T>
class DeepCopied {
public:
    DeepCopied() = default;
    DeepCopied(const DeepCopied& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    DeepCopied& operator=(const DeepCopied& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    DeepCopied(DeepCopied&&) noexcept = default;
    DeepCopied& operator=(DeepCopied&&) noexcept = default;
    T& get() {
        if (!p_) p_ = std::make_unique<T>();
        return *p_;
    }
    const T& view() const {
        static const T kNone{};
        return p_ ? *p_ : kNone;
    }

private:
    std::unique_ptr<T> p_;
};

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
    int32_t encodingOffset = 0;   // both 0: for an HTML viewer, found in its file as for an HTML piece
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
    // HTML sets: kept apart, so that the entries of a list of a million files stay small
    HtmlSetSpec& html() { return html_.get(); }
    const HtmlSetSpec& html() const { return html_.view(); }

private:
    DeepCopied<HtmlSetSpec> html_;
};

struct PackageSpec {
    std::string description;
    std::string abstract;
    std::string nameValue;
    double expiration = 0;
    std::vector<EntrySpec> entries;
};

using OptionList = std::vector<std::pair<std::string, std::string>>;

// A parsed location as a tree of numbered items (LocationItemCode); built into the host's
// ParsedLocation records for openLocation.
struct LocationItemSpec;
struct LocationValueSpec {
    std::string text;
    int32_t number = 0;
    std::vector<LocationItemSpec> nested;   // a compound item's nested option list
};
struct LocationItemSpec {
    uint32_t code = 0;
    std::vector<LocationValueSpec> values;
};
struct LocationDefinitionSpec {
    std::string name;
    uint32_t code = 0;
    std::vector<LocationItemSpec> items;
};
struct LocationSpec {
    std::vector<LocationItemSpec> items;                 // the main option list
    std::vector<LocationDefinitionSpec> definitions;
    bool empty() const { return items.empty() && definitions.empty(); }
};

// One destination of a publish: where (location text and items) and its own options, plus the
// entry filter the host writes into the record's DestinationHead.
struct DestinationSpec {
    std::string location;            // text handed to openLocation
    LocationSpec parsed;             // items; openLocation gets none when empty
    OptionList options;              // this destination's options
    std::vector<int32_t> kinds;      // EntryKinds flagged in the head
    int32_t filterMode = 0;          // kFilter*
    std::vector<std::string> mimeTypes;
    int32_t mimeTypeMode = 0;
    std::vector<std::string> names;
};

// The publisher record of the request: URI, alias and the credentials its provider hands out.
struct PublisherSpec {
    std::string uri;
    std::string alias;
    bool credentials = false;        // give the record a CredentialProvider
    std::string user;
    std::string password;
};

struct PublishSpec {
    std::string to = "ARCHIVE";      // transport word
    OptionList options;              // options given outside a location (all destinations)
    std::vector<DestinationSpec> destinations;   // none: one destination made of the options
    uint32_t mode = 0;               // PublishMode; 1 with a network transport: zipput writes a
                                     // temporary archive first, which the transport publishes
    std::string archiveName;         // archive mode: the temporary archive's file name (else generated)
    bool returnLocation = false;     // slot 4 in place of slot 3
    bool keepArchiveFilerefs = false;   // leave the result filerefs assigned (their files stay until session end)
    PublisherSpec publisher;
    // One publish call for the whole chain of destinations, which the transport then goes
    // through itself (a host that hands it so); else one call per destination, each with the
    // options it is given, so that every destination has an outcome of its own.
    bool chained = false;
};

// What became of a destination: not tried (something else was refused before anything was
// sent), written, or failed.
enum class Delivery { notTried, written, failed };

struct PublishOutcome {
    Delivery delivery = Delivery::notTried;   // the whole publish: written when every destination was
    StatusCode status = 0;
    std::string failedStep;          // "instantiate", "option NAME", "location N", "publish"
    std::string message;             // the status's message as it was shown, with its insertions
    std::string archiveName;         // the package's archive file name
    std::string archivePath;         // archive mode results
    std::string referencePath;
    std::string publishedLocation;
    std::string locationUrl;
    std::string returnedLocation;    // slot 4
    std::string collectionLocation;  // location text a collection transport wrote (+0x78)
    std::string viewerFileref;       // rendered viewer's fileref a collection transport handed over (+0x70)
    std::string transportWord;
    std::vector<std::pair<std::string, std::string>> referenceOptions;
    std::vector<PublishOutcome> perDestination;   // one per destination, in the order given (one
                                                  // when the options alone make the destination)
};

// Loads the transport by its module name through the host, runs instantiate, makes every
// destination (openLocation, setOption per option: each destination's own, and the common ones
// it does not give itself) before anything is sent, writes the temporary archive in archive
// mode, runs publish (or publishReturnLocation) for each destination, freeDestination and
// terminate, and frees every result field the transport handed back. The status is the first
// failure's (0 when every destination has the package), also in outcome->status.
StatusCode publishPackage(HostRuntime& runtime, const PackageSpec& package, const PublishSpec& spec,
                          PublishOutcome* outcome);

// Told of each destination the moment its publish call returned (the index of its spec, its
// index there, its outcome, and its spec's outcome so far: archive mode's reference options).
using DestinationDone = std::function<void(size_t spec, size_t index, const PublishOutcome& destination,
                                           const PublishOutcome& whole)>;

// One publish to several transports (e.g. a WebDAV and a SharePoint destination): every
// transport is loaded and takes all its destinations and options before any publishes; then
// each destination is published in turn, whatever became of the one before. One outcome per
// transport publish, with one per destination in it.
StatusCode publishPackages(HostRuntime& runtime, const PackageSpec& package, std::span<const PublishSpec> specs,
                           std::vector<PublishOutcome>* outcomes, const DestinationDone& done = {});

// The message of a status as it was shown when it was last issued after the first
// `issuedBefore` statuses of the session (insertions and all, without its severity word), else
// its text.
std::string shownMessage(StatusCode status, size_t issuedBefore);

}  // namespace qelhost::publish
