// The davput instance, its destination records and what the publish driver hands the entry
// writers.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"
#include "common/status.h"
#include "common/contract/publish_records.h"

// davput's access methods: the host runs an entry's writer as a task of one of them while the
// publishing thread sends what it writes (catalogs: QELPUBCA; every other writer: QELPUBCS).
constexpr char kAccessMethodCatalog[] = "QELPUBCA";
constexpr char kAccessMethodCsv[] = "QELPUBCS";

struct DavPutInstance {
    WebDavSession* session;
    HostAllocator* allocator;
    Journal* journal;
    int32_t lastHttpStatus;        // status that made the last resource fail; cleared per destination
    int32_t referenceCounter;      // number of the last generated reference name; never reset
    HostModule* catalogMethod;     // access-method handles kept from their registration, or null
    HostModule* csvMethod;
    bool lockHolderNoted;          // this publish said that a lock's holder may have stopped
};

// A destination: the host's head, then what the options and the location said.
struct DavDestination {
    DestinationHead head;
    HostAllocator* allocator;
    bool debug = false;
    bool ifExists = false;
    bool update = false;
    bool updateAny = false;
    int32_t credentialSource = 0;  // 0 user and password options, 1 the request's provider, 2 tokens
    CredentialProvider* tokenProvider = nullptr;   // HTTP_TOKENAUTH (owned)
    CredentialProvider* optionTokenProvider = nullptr;   // the option record's, when spread to here
    std::string appliedViewer;
    int32_t appliedViewerKind = 0; // 1 FILENAME, 2 FILEREF
    std::string collectionName;    // last path segment of COLLECTION_URL
    std::string password;
    std::string proxyUrl;
    std::string user;
    int32_t viewerKind = 0;        // 1 HTML template, 2 text template
    std::string viewerSource;
    int32_t viewerSourceKind = 0;  // 1 FILENAME, 2 FILEREF
    std::string viewerMimeType;
    std::string viewerTarget;
    int32_t looseSetCounter = 0;
    std::string parentUrl;
    std::string collectionUrl;
    std::string resultUrl;         // the archive resource (archive mode)
    bool hasCollectionUrl = false;
    bool hasParentUrl = false;
    std::vector<LocationOptionList*> propertyBlocks;   // credential blocks of the location (host's)
    ~DavDestination();
};

DavDestination* davNewDestination(DavPutInstance* instance);
StatusCode davputSetOption(void* instance, void** optionRecord, const char* name, int32_t nameLength,
                           const char* value, int32_t valueLength);
void davputFreeDestination(void* instance, void* destination, void* optionRecord);
StatusCode davputOpenLocation(void* instance, void** destination, const char* location, int32_t length,
                              void* parsedLocation);
StatusCode davputPublish(void* instance, PublishRequest* request);
StatusCode davputPublishReturnLocation(void* instance, PublishRequest* request, char** text, int32_t* length);

