// Metadata-server locations: the location record, the metadata-client service and the
// request documents sent through it.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "archive/archive_state.h"
#include "common/status.h"
#include "common/host_service_types.h"

// The connection description that vxServerConnect reads comes first (offsets fixed by the
// host), then the library's own fields. Allocated zero-filled (0x2006) from the state's allocator.
struct MetadataLocation {
    MetadataConnectDesc connect;
    ArcText directoryId;          // Id of the Directory object
    ArcText repositoryId;         // 17 characters
    ArcText host;                 // texts the description points to
    ArcText repository;
};
static_assert(offsetof(MetadataLocation, connect) == 0 && offsetof(MetadataLocation, directoryId) == 0xd0);


// The metadata-client service, copied from "__KEVA_SERVICE" (started when absent).
StatusCode arcGetMetadataService(MetadataService* service);
// Fills the state's logins from the authentication domain (its id must have the metadata id form).
StatusCode arcGetDomainLogins(ArchiveState* state, const char* domainId, int32_t length);

namespace arcmeta {

// A request document under construction: children of the root are appended in order.
struct Request {
    ArchiveState* s;
    XmlDocument* doc = nullptr;
    explicit Request(ArchiveState* state, const char* rootName);
    ~Request();
    XmlNode* root();
    // A child element with attributes (name, value; an empty value is still written).
    XmlNode* add(XmlNode* parent, const char* name, std::initializer_list<std::pair<const char*, std::string_view>> attrs = {});
    XmlNode* addText(XmlNode* parent, const char* name, std::string_view text);
    bool failed = false;
};

// Sends the request on the location's connection; the parsed reply (released by the caller).
StatusCode send(ArchiveState* s, MetadataService* service, Request& request, XmlDocument** reply);

// Element children of a node by local name.
XmlNode* childElement(XmlNode* parent, std::string_view name);
std::vector<XmlNode*> childElements(XmlNode* parent, std::string_view name = {});
bool attributeOf(XmlNode* node, std::string_view name, std::string& value);
std::string localName(XmlNode* node);
bool isMetadataId(std::string_view id);

}  // namespace arcmeta
