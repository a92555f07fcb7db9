// REPOCLI's connection service (group 507, slots 16 and up) and the metadata-client service
// published as "__KEVA_SERVICE", over the metadata store.
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/metadata/metadata_store.h"

namespace qelmeta {
namespace {

// Serves metadata callers in two ways over a Store that each connection owns. vxServerConnect
// makes a connection, the vxServer calls look up repositories, objects, attributes and
// associations in its store, and vxServerDisconnect destroys both. The connection's doRequest
// passes a request text on to answerRequest and returns the reply. Separately,
// vxServiceStartRoutineGet hands out a start routine that publishes a single shared table of
// memory and status helpers under the service name.
constexpr char kServiceName[] = "__KEVA_SERVICE";
constexpr char kStartName[] = "__UCX_KEVASTART_CALLBACK";

// Callers hold the MetadataConnection base; the fields here are reached only after live has
// checked magic.
struct ConnectionImpl : MetadataConnection {
    uint64_t magic = 0x4d45544143304e31ull;
    std::unique_ptr<Store> store;
    std::string repository;
};

ConnectionImpl* live(MetadataConnection* c) {
    auto* impl = static_cast<ConnectionImpl*>(c);
    return impl && impl->magic == 0x4d45544143304e31ull ? impl : nullptr;
}

// Zeroed memory, or null for a size of zero or less. It comes from the C heap, as does the reply
// of doRequest, so serviceFree can release either.
char* serviceAlloc(MetadataService*, int64_t size) {
    return size > 0 ? static_cast<char*>(std::calloc(1, static_cast<size_t>(size))) : nullptr;
}
void serviceFree(MetadataService*, char* text) { std::free(text); }
// When this returns null the old block is still allocated and still the caller's to free. Bytes
// gained by growing are not zeroed.
char* serviceRealloc(MetadataService*, char* text, int64_t size) {
    return size > 0 ? static_cast<char*>(std::realloc(text, static_cast<size_t>(size))) : nullptr;
}
// Keeps a failing status and turns 0 into VX_E_BAD_OBJECT, so the result is not 0.
StatusCode serviceFailure(MetadataService*, StatusCode callStatus) { return callStatus ? callStatus : VX_E_BAD_OBJECT; }
void serviceRelease(MetadataService*) {}

// Two results are kept apart: the status tells whether a reply could be made, rc how the request
// itself went. If the "xml" object cannot be loaded, answerRequest sets rc to kFaultStore with a
// fault text, and this still returns 0.
StatusCode doRequest(MetadataConnection* self, MetadataService*, const char* request, char** reply, int32_t* rc) {
    ConnectionImpl* c = live(self);
    if (!c || !request || !reply || !rc) return VX_E_BAD_ARGUMENT;
    *reply = nullptr;
    std::string text;
    // The request's own faults are its reply; what else is thrown (memory) stops here as a status.
    try {
        answerRequest(*c->store, request, text, *rc);
    } catch (const std::bad_alloc&) {
        return VX_E_NOMEM;
    } catch (...) {
        return VX_E_SERVICE_UNAVAILABLE;
    }
    *reply = static_cast<char*>(std::malloc(text.size() + 1));
    if (!*reply) return VX_E_NOMEM;
    // The terminator is copied too, as the caller gets no length.
    std::memcpy(*reply, text.c_str(), text.size() + 1);
    return 0;
}

// Has static storage, so the pointer published under the name stays good, and its release routine
// has nothing to do.
MetadataService g_service{&serviceRelease, &serviceAlloc, &serviceFree, &serviceFailure, &serviceRealloc, nullptr, {}};

StatusCode startService() {
    // The array's size counts the terminator, so 15 - 1 = 14 characters are passed as the name.
    return hostsvc::vxNamePut(nullptr, kNameScopeProcess, kServiceName, static_cast<int32_t>(sizeof kServiceName - 1),
                              &g_service);
}

ConnectionImpl* newConnection() {
    auto c = std::make_unique<ConnectionImpl>();
    c->doRequest = &doRequest;
    c->store = std::make_unique<Store>();
    if (!c->store->ok()) return nullptr;
    return c.release();
}

}  // namespace
}  // namespace qelmeta

namespace hostsvc {
using namespace qelmeta;

StatusCode vxServerConnect(HostSession*, MetadataConnectDesc* desc, MetadataConnection** out, int32_t repositoryLength) {
    if (!desc || !out) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    // The protocol field has a fixed width: the word is followed by two blanks to fill 8 bytes.
    if (std::memcmp(desc->protocol, "BRIDGE  ", 8) != 0) return VX_E_NOT_SUPPORTED;
    ConnectionImpl* c = newConnection();
    if (!c) return VX_E_IO;
    if (desc->repository && repositoryLength > 0) c->repository.assign(desc->repository, static_cast<size_t>(repositoryLength));
    *out = c;
    // Both places get the same connection, which must be disconnected just once.
    desc->connection = c;
    return 0;
}
StatusCode vxServerDisconnect(MetadataConnection* connection) {
    ConnectionImpl* c = live(connection);
    if (!c) return VX_E_BAD_ARGUMENT;
    c->magic = 0;
    delete c;
    return 0;
}
// outId18 needs room for 18 bytes: an id of 17 characters and its terminator. A result of another
// length counts as not found.
StatusCode vxServerRepositoryFind(MetadataConnection* connection, const char* name, int32_t length, char* outId18) {
    ConnectionImpl* c = live(connection);
    if (!c || !name || length <= 0 || !outId18) return VX_E_BAD_ARGUMENT;
    std::string id = c->store->repositoryId(std::string(name, static_cast<size_t>(length)));
    if (id.size() != 17) return VX_S_META_NOT_FOUND;
    std::memcpy(outId18, id.c_str(), 18);
    return 0;
}
StatusCode vxServerObjectResolve(MetadataConnection* connection, const char* reposId, int32_t reposIdLength,
                                 const char* path, int32_t pathLength, MetadataObjectRef* out) {
    ConnectionImpl* c = live(connection);
    if (!c || !reposId || !path || pathLength <= 0 || !out) return VX_E_BAD_ARGUMENT;
    std::string p(path, static_cast<size_t>(pathLength)), repos(reposId, static_cast<size_t>(reposIdLength));
    // The path is a type and an id parted by the first slash.
    auto slash = p.find('/');
    if (slash == std::string::npos) return VX_S_META_NOT_FOUND;
    std::string type = p.substr(0, slash), id = p.substr(slash + 1);
    // A malformed id, a type that differs from the stored one and an object of another repository
    // all give the same not-found answer.
    if (!isMetadataId(id) || c->store->typeOf(id) != type || c->store->reposOf(id) != repos) return VX_S_META_NOT_FOUND;
    *out = {};
    std::memcpy(out->id, id.c_str(), 18);
    // The struct was cleared above and the last byte is left out here, so a type too long for the
    // field is cut but still terminated.
    std::strncpy(out->type, type.c_str(), sizeof out->type - 1);
    return 0;
}
// The value is allocated from the caller's pool with a terminator that outLength does not count.
StatusCode vxServerAttributeGet(MetadataConnection* connection, const MetadataObjectRef* object, const char* name,
                                int32_t length, HostAllocator* pool, char** outValue, int32_t* outLength) {
    ConnectionImpl* c = live(connection);
    if (!c || !object || !name || length <= 0 || !pool || !outValue) return VX_E_BAD_ARGUMENT;
    *outValue = nullptr;
    std::string attr(name, static_cast<size_t>(length)), value;
    // The id is answered from the reference itself, without asking the store.
    if (attr == "Id") value = object->id;
    else if (!c->store->attribute(object->id, attr, value)) return VX_S_META_NOT_FOUND;
    auto* block = static_cast<char*>(pool->alloc(pool, static_cast<int64_t>(value.size()) + 1, 0));
    if (!block) return VX_E_NOMEM;
    std::memcpy(block, value.c_str(), value.size() + 1);
    *outValue = block;
    if (outLength) *outLength = static_cast<int32_t>(value.size());
    return 0;
}
StatusCode vxServerAssociationGet(MetadataConnection* connection, const MetadataObjectRef* object, const char* name,
                                  int32_t length, MetadataObjectRef* out) {
    ConnectionImpl* c = live(connection);
    if (!c || !object || !name || length <= 0 || !out) return VX_E_BAD_ARGUMENT;
    // Only the first associated object is returned, even when the store lists several.
    auto targets = c->store->associated(object->id, std::string(name, static_cast<size_t>(length)));
    if (targets.empty()) return VX_S_META_NOT_FOUND;
    *out = {};
    std::memcpy(out->id, targets[0].c_str(), std::min<size_t>(targets[0].size() + 1, sizeof out->id));
    std::strncpy(out->type, c->store->typeOf(targets[0]).c_str(), sizeof out->type - 1);
    return 0;
}
// Only hands the routine out; the service is published when the caller runs it.
StatusCode vxServiceStartRoutineGet(const char* name, int32_t length, MetadataStartRoutine* out) {
    if (!name || !out) return VX_E_BAD_ARGUMENT;
    if (std::string_view(name, static_cast<size_t>(length)) != kStartName) return VX_E_NAME_ABSENT;
    *out = &startService;
    return 0;
}

}  // namespace hostsvc
