// The per-session WebDAV block "__PUB_WEBDAV": the pool, the HTTP, URI and XML extensions and the
// session's HTTP client, shared by every instance of the WebDAV publishing and retrieval
// transports of one host session and released by the session resource tracker at session end.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_objects.h"
#include "common/services/core_types.h"
#include "common/services/net_types.h"

struct WebDavSession {
    HostSession* scope;
    HostKernel* kernel;
    MemPool* pool;                 // "davput pool"
    HttpExtension* http;
    HttpClient* client;
    UriExtension* uri;
    XmlExtension* xml;
    int32_t poolHandle;            // tracker handles, 0 = not tracked
    int32_t httpHandle;
    int32_t clientHandle;
    int32_t uriHandle;
    int32_t xmlHandle;
    int32_t reserved;
};
static_assert(sizeof(WebDavSession) == 80 && offsetof(WebDavSession, poolHandle) == 56 &&
              offsetof(WebDavSession, xmlHandle) == 72);

constexpr char kWebDavSessionName[] = "__PUB_WEBDAV";
constexpr int32_t kWebDavSessionNameLength = 12;
constexpr char kWebDavOwner[] = "P_WEBDAV";

// Finds the session's block, or makes and publishes it. When another instance published one
// first, that one is used and the own is dropped.
StatusCode webGetWebDavSession(HostSession* scope, WebDavSession** out, Journal* journal);
// Session of the host's root task, where the block is published.
HostSession* webRootSession();
