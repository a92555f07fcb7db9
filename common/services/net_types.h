// Types of the network area: the host extensions vxhttp, vxeuri, vxexml and vxitcp as the
// modules see them (tables of functions taking the object first; slot 2 releases), and the
// records of the metadata-server connection service (group 507, slots 16 and up).
//
// Texts handed out by an extension come from the allocator the caller names and are
// NUL-terminated; the caller frees them with their length + 1 (bytes; UTF-16 units times 2).
#pragma once
#include <string_view>
#include "common/host_objects.h"

struct XmlDocument;
struct XmlNode;
struct HttpClient;
struct HttpRequest;
struct XmlHandlers;
struct Uri;

// ---------------------------------------------------------------------------------------
// vxhttp

// A body producer: the record begins with its routine. Answers 0 with the next block,
// PUB_CB_END_OF_DATA at the end, or a failure (normally PUB_E_HTTP_BODY with the real status
// kept in the caller's record). The request returns a failure status unchanged.
struct BodyProducer {
    StatusCode (*produce)(BodyProducer* self, const void** data, int64_t* length);
};
// A body sink: called once per piece of a 2xx body, then once with final != 0 (data null,
// length 0). Any non-zero answer ends the exchange and is returned unchanged.
struct BodySink {
    StatusCode (*consume)(BodySink* self, const void* data, int64_t length, uint8_t final);
};

// Description of one request. Texts are in the session encoding; absent = null, 0.
// The proxy URL may carry "user:password@" for proxy authentication.
struct HttpRequestDesc {
    const char* url;            // 0x00
    int64_t urlLength;          // 0x08
    const char* proxyUrl;       // 0x10
    int64_t proxyUrlLength;     // 0x18
    const char* user;           // 0x20
    int64_t userLength;         // 0x28
    const char* password;       // 0x30
    int64_t passwordLength;     // 0x38
    uint8_t debug;              // 0x40: trace the exchange (credentials never appear)
    uint8_t reserved[7];
    Journal* traceTarget;       // 0x48: the kernel's journal parent, only with debug
    void* wait;                 // 0x50: NVXHttpWaitCB of the caller
    int32_t sessionEncoding;    // 0x58
    uint32_t flags;             // 0x5c: 0xa4000000
    HttpClient* client;         // 0x60: may be null
};
static_assert(sizeof(HttpRequestDesc) == 0x68 && offsetof(HttpRequestDesc, debug) == 0x40 &&
              offsetof(HttpRequestDesc, traceTarget) == 0x48 && offsetof(HttpRequestDesc, wait) == 0x50 &&
              offsetof(HttpRequestDesc, sessionEncoding) == 0x58 && offsetof(HttpRequestDesc, flags) == 0x5c &&
              offsetof(HttpRequestDesc, client) == 0x60);

struct HttpClient {
    void* reserved0;
    void* reserved1;
    void (*release)(HttpClient* self);                                                    // slot 2
};

// Every send returns 0 when the exchange completed (the HTTP status in *status; 300 and
// above is the caller's failure), PUB_E_HTTP_LEVEL when it failed at HTTP level with *status
// set, a producer's or sink's own status, or another failure (also written to the journal).
// Redirects are never followed: a 3xx comes back as it is.
struct HttpRequest {
    StatusCode (*sendGet)(HttpRequest* self, int64_t r1, int64_t r2, int64_t r3, int32_t* status,
                          BodySink* sink);                                                 // slot 0
    StatusCode (*sendPut)(HttpRequest* self, const char16_t* contentType, int64_t contentTypeUnits,
                          int32_t encoding, int64_t bodyLength, int64_t r1, int64_t r2,
                          int32_t* status, BodyProducer* producer);                        // slot 1: length 0 = chunked
    void (*release)(HttpRequest* self);                                                   // slot 2
    StatusCode (*sendHead)(HttpRequest* self, int32_t* status);                           // slot 3
    StatusCode (*sendDelete)(HttpRequest* self, int64_t r1, int64_t r2, int32_t* status); // slot 4
    StatusCode (*sendMkcol)(HttpRequest* self, int64_t r1, int64_t r2, int32_t* status);  // slot 5
    // 207 replies come back as a parsed document the caller releases; null otherwise.
    StatusCode (*sendPropfind)(HttpRequest* self, int32_t depth, XmlDocument* body, int32_t* status,
                               XmlDocument** reply);                                      // slot 6
    StatusCode (*sendProppatch)(HttpRequest* self, int64_t r1, XmlDocument* body, int64_t r2, int64_t r3,
                                int32_t* status, XmlDocument** reply);                    // slot 7
    // Text for messages: "404 Not Found" (the server's reason phrase when it gave one for
    // this status). Allocated from pool, NUL-terminated, freed with strlen + 1.
    char* (*statusText)(HttpRequest* self, HostAllocator* pool, int32_t httpStatus);      // slot 8
    // Adds a request header for the following sends ("Depth", "Overwrite", ...); an
    // Authorization or Proxy-Authorization header is refused (credentials go in the desc).
    StatusCode (*addHeader)(HttpRequest* self, const char* name, int64_t nameLength, const char* value,
                            int64_t valueLength);                                         // slot 9
    // A header of the last response (first one of that name, ignoring case); VX_E_NOT_FOUND when absent.
    StatusCode (*responseHeader)(HttpRequest* self, const char* name, int64_t nameLength,
                                 const char** value, int64_t* valueLength);               // slot 10
    // A PROPFIND whose 207 reply is parsed as it arrives through the handlers (as a SOAP
    // reply is: texts in the session encoding, no DTD): nothing of it is held. A handler's
    // non-zero answer ends the exchange and is returned; a malformed reply gives VX_E_XML_PARSE.
    StatusCode (*sendPropfindTo)(HttpRequest* self, int32_t depth, XmlDocument* body, int32_t* status,
                                 XmlHandlers* handlers);                                  // slot 11
    // Any other WebDAV method (LOCK, UNLOCK, MOVE, COPY) by name (upper-case letters), with an
    // XML body or none; a 207 reply comes back parsed as with PROPFIND.
    StatusCode (*sendMethod)(HttpRequest* self, const char* method, int64_t methodLength, XmlDocument* body,
                             int32_t* status, XmlDocument** reply);                       // slot 12
    // The length the 2xx body of every later GET must have (the size a listing gave), or -1
    // (the default) for none known. A body of another length, and with none known a body whose
    // end nothing proves (no Content-Length or chunks: it ended with the connection), fails
    // with VX_E_HTTP_BODY_LENGTH before the sink's final call.
    StatusCode (*expectBody)(HttpRequest* self, int64_t length);                          // slot 13
};

struct HttpExtension {
    HttpClient* (*createClient)(HttpExtension* self, Journal* journal, int64_t reserved);           // slot 0
    HttpRequest* (*createRequest)(HttpExtension* self, const HttpRequestDesc* desc, Journal* journal,
                                  int64_t reserved);                                              // slot 1
    void (*release)(HttpExtension* self);                                                         // slot 2
};

// Host configuration value naming a CA bundle (PEM) that HTTPS peers are verified against in
// addition to the system's.
constexpr const char* kHttpCaFileConfig = "QEL_HTTP_CAFILE";

// ---------------------------------------------------------------------------------------
// vxeuri

// URI kinds.
constexpr int32_t kUriFile = 1;
constexpr int32_t kUriFtp = 2;
constexpr int32_t kUriHttp = 3;
constexpr int32_t kUriHttps = 4;
constexpr int32_t kUriMailto = 6;
constexpr int32_t kUriMetadata = 11;
// The scheme of each kind, the one list the URI extension parses by and the archive location
// (common/archive_place.h) is judged by; names compare without regard to case.
struct UriScheme {
    std::string_view name;
    int32_t kind;
};
inline constexpr UriScheme kUriSchemes[] = {{"file", kUriFile},   {"ftp", kUriFtp},       {"http", kUriHttp},
                                            {"https", kUriHttps}, {"mailto", kUriMailto}, {"meta", kUriMetadata}};
// UriParts.encoding value meaning its texts are UTF-16.
constexpr int32_t kUriPartsUtf16 = 25;

// One part of a parsed URI: UTF-16, percent escapes kept as they stand.
struct UriText {
    const char16_t* text;
    int64_t length;
};

// Metadata-server location ("meta" scheme, kind 11):
//   meta://[user@]HOST[:PORT]/REPOSITORY[;id=REPOSID]/TYPE/ID[?OPTIONS]
// host "-" with ?ignore=true leaves host and port to the connection's defaults.
struct UriParts {
    int32_t encoding;           // kUriPartsUtf16 (or 1200): texts are UTF-16; else bytes of that encoding
    int32_t kind;
    const void* host;    int64_t hostLength;
    int32_t port;               // 0 or -1: none
    int32_t reserved;
    const void* path;    int64_t pathLength;      // unescaped; escaped as the URI is built
    const void* options; int64_t optionsLength;   // query / metadata options
    const void* repository;   int64_t repositoryLength;
    const void* repositoryId; int64_t repositoryIdLength;
    const void* objectType;   int64_t objectTypeLength;
    const void* objectId;     int64_t objectIdLength;
    const void* userInfo;     int64_t userInfoLength;
};

// Modes of Uri.convertComponent.
constexpr int32_t kUriUnescape = 0;   // decode %XX except characters listed as kept
constexpr int32_t kUriEscapeSegment = 1;   // escape as one path segment (also '/' and the listed ones)
constexpr int32_t kUriEscapePath = 2;      // escape as a path ('/' stays)

struct Uri {
    // Whole URI text in `encoding` (1200: UTF-16; *outLength in units of that encoding).
    StatusCode (*format)(Uri* self, HostAllocator* pool, int32_t encoding, void** out, int64_t* outLength); // slot 0
    // UTF-16 text (a part of this URI or any other) to `encoding`, no unescaping.
    StatusCode (*convertText)(Uri* self, const char16_t* text, int64_t units, HostAllocator* pool,
                              int32_t encoding, char** out, int64_t* outLength);              // slot 1
    void (*release)(Uri* self);                                                             // slot 2
    // Unescape or escape a UTF-16 component into `encoding`; `special` lists the characters
    // that stay escaped (unescape) or are escaped in addition (escape).
    StatusCode (*convertComponent)(Uri* self, const char16_t* text, int64_t units, const char* special,
                                   int64_t specialLength, int32_t mode, HostAllocator* pool, int32_t encoding,
                                   char** out, int64_t* outLength);                          // slot 3
    int32_t (*equals)(Uri* self, Uri* other);                                              // slot 4: 1 equal
    int32_t kind;
    int32_t port;                 // -1: none
    UriText scheme;
    UriText userInfo;
    UriText host;
    UriText path;                 // escaped form
    UriText query;
    UriText fragment;
    // metadata-server locations
    UriText options;
    UriText repository;
    UriText repositoryId;
    UriText objectType;
    UriText objectId;
};

struct UriExtension {
    Uri* (*parse)(UriExtension* self, int32_t encoding, const char* text, int64_t length, Journal* journal); // slot 0
    Uri* (*createFromParts)(UriExtension* self, const UriParts* parts, Journal* journal);                   // slot 1
    void (*release)(UriExtension* self);                                                                   // slot 2
};

// ---------------------------------------------------------------------------------------
// vxexml
//
// Node texts handed out (names, values, text content) are in the document's text encoding
// (the encoding given at create or parse), valid until the document is released.

constexpr int32_t kXmlElementNode = 1;
constexpr int32_t kXmlAttributeNode = 2;
constexpr int32_t kXmlTextNode = 3;
constexpr int32_t kXmlCdataNode = 4;

struct XmlNamespaceDecl {
    XmlNamespaceDecl* next;
    const char* prefix;  int64_t prefixLength;   // null, 0: default namespace
    const char* uri;     int64_t uriLength;
};

struct XmlAttribute {
    const char* name;   int64_t nameLength;      // local name
    const char* nsUri;  int64_t nsUriLength;     // null, 0 without namespace
    const char* value;  int64_t valueLength;
};

struct XmlNode {
    int32_t (*kind)(XmlNode* self);                                                        // slot 0
    XmlNode* (*firstChild)(XmlNode* self);                                                 // slot 1
    void (*release)(XmlNode* self);                                                        // slot 2: nodes belong to their document
    XmlNode* (*nextSibling)(XmlNode* self);                                                // slot 3
    XmlNode* (*parent)(XmlNode* self);                                                     // slot 4
    // Local name and namespace URI of an element (null, 0 when it has none).
    void (*name)(XmlNode* self, const char** local, int64_t* localLength, const char** nsUri,
                 int64_t* nsUriLength);                                                    // slot 5
    // Text of a text node, or the whole text content of an element.
    StatusCode (*text)(XmlNode* self, const char** text, int64_t* length);                 // slot 6
    // Attribute by namespace URI (null: no namespace) and local name; VX_E_NOT_FOUND when absent.
    StatusCode (*attribute)(XmlNode* self, const char* nsUri, int64_t nsUriLength, const char* name,
                            int64_t nameLength, const char** value, int64_t* valueLength);  // slot 7
    int32_t (*attributeCount)(XmlNode* self);                                              // slot 8
    StatusCode (*attributeAt)(XmlNode* self, int32_t index, XmlAttribute* out);           // slot 9
    // Building. A prefixed name ("dav:prop") created without a namespace object takes the
    // namespace its prefix has where the element is appended.
    XmlNode* (*appendChild)(XmlNode* self, XmlNode* child, int32_t r1, int32_t r2, Journal* journal); // slot 10
    XmlNode* (*appendText)(XmlNode* self, const char* text, int64_t length, Journal* journal);         // slot 11
    int32_t (*setAttribute)(XmlNode* self, const char* name, int64_t nameLength, const char* value,
                            int64_t valueLength, Journal* journal);                        // slot 12: 1 done
    int32_t (*declareNamespace)(XmlNode* self, const char* prefix, int64_t prefixLength, const char* uri,
                                int64_t uriLength, Journal* journal);                      // slot 13: 1 done
    // Namespace declarations made on this element (a chain; null when none).
    const XmlNamespaceDecl* (*namespaceDecls)(XmlNode* self);                              // slot 14
};

// Input of XmlExtension.createDocument.
struct XmlDocumentDesc {
    int32_t encoding;           // 0x00: encoding of the texts handed in and out
    int32_t one;                // 0x04: 1
    int64_t reserved;           // 0x08
    const char* rootPrefix;     // 0x10
    int64_t rootPrefixLength;   // 0x18
    const char* rootNamespace;  // 0x20
    int64_t rootNamespaceLength;// 0x28
    const char* rootName;       // 0x30
    int64_t rootNameLength;     // 0x38
    uint32_t flags;             // 0x40
    uint32_t reserved2;         // 0x44
    void* pool;                 // 0x48: owner of mode-2 texts
    void* soapCall;             // 0x50: SoapCallDesc of a SOAP call, or null
};
static_assert(sizeof(XmlDocumentDesc) == 0x58 && offsetof(XmlDocumentDesc, rootName) == 0x30 &&
              offsetof(XmlDocumentDesc, flags) == 0x40 && offsetof(XmlDocumentDesc, soapCall) == 0x50);

// Receives serialized text piece by piece; flags bit 0: the length counts UTF-16 units.
struct XmlTextSink {
    StatusCode (*write)(XmlTextSink* self, const char* chunk, int64_t length, int32_t flags);
};

// Supplies a document's text to the parser: open and close may be null or answer 0; read
// answers 0 with the next piece, PUB_CB_END_OF_DATA at the end.
struct XmlReader {
    StatusCode (*open)(XmlReader* self);
    StatusCode (*close)(XmlReader* self);
    StatusCode (*read)(XmlReader* self, const char** data, int64_t* length);
};

// Handlers of a SOAP call (XmlDocument.invoke); words at fixed offsets, others zero.
struct XmlHandlers {
    void* onCharacters;         // 0x00: (handlers, text, length)
    void* w1; void* w2; void* w3;
    void* onEndElement;         // 0x20
    void* onStartElement;       // 0x28
    void* w6; void* w7; void* w8; void* w9; void* w10;
    void* userData;             // 0x58
};
static_assert(sizeof(XmlHandlers) == 0x60 && offsetof(XmlHandlers, onEndElement) == 0x20 &&
              offsetof(XmlHandlers, onStartElement) == 0x28 && offsetof(XmlHandlers, userData) == 0x58);

// One attribute of a start element as a SOAP call's handlers receive it.
struct XmlAttributeRecord {
    const char* nsUri;          // 0x00: null without namespace
    int64_t nsUriLength;        // 0x08
    const char* prefix;         // 0x10
    int64_t prefixLength;       // 0x18
    const char* name;           // 0x20: local name
    int32_t nameLength;         // 0x28
    int32_t reserved;
    const char* value;          // 0x30
    int32_t valueLength;        // 0x38
    int32_t reserved2;
};
static_assert(sizeof(XmlAttributeRecord) == 0x40 && offsetof(XmlAttributeRecord, name) == 0x20 &&
              offsetof(XmlAttributeRecord, nameLength) == 0x28 && offsetof(XmlAttributeRecord, value) == 0x30 &&
              offsetof(XmlAttributeRecord, valueLength) == 0x38);

// Handler routines of a SOAP call. Texts are in the invoke's encoding; a non-zero answer ends
// the parse and becomes invoke's result. An element's text comes in one call.
using XmlCharactersFn = StatusCode (*)(XmlHandlers* h, const char* text, int64_t length);
using XmlStartElementFn = StatusCode (*)(XmlHandlers* h, const char* nsUri, int64_t nsUriLength, const char* prefix,
                                         int64_t prefixLength, const char* local, int64_t localLength,
                                         const char* qname, int64_t qnameLength, int32_t attributeCount,
                                         int32_t reserved, const XmlAttributeRecord* attributes);
using XmlEndElementFn = StatusCode (*)(XmlHandlers* h, const char* nsUri, int64_t nsUriLength, const char* prefix,
                                       int64_t prefixLength, const char* local, int64_t localLength);

// What a SOAP caller hands every call for waiting and converting (built once per instance).
struct HttpWaitHolder {
    MemPool* pool;              // 0x00
    void* toUtf16;              // 0x08: session encoding to UTF-16 converter
    void* fromUtf16;            // 0x10: UTF-16 to session encoding converter
    void* wait;                 // 0x18: NVXHttpWaitCB
};
static_assert(sizeof(HttpWaitHolder) == 0x20 && offsetof(HttpWaitHolder, wait) == 0x18);

// One SOAP call: named by XmlDocumentDesc.soapCall. Texts in `encoding`; all other bytes 0.
struct SoapCallDesc {
    int32_t encoding;           // 0x00
    uint8_t r0[0x64];
    const char* url;            // 0x68
    int64_t urlLength;          // 0x70
    const char* soapAction;     // 0x78
    int64_t soapActionLength;   // 0x80
    uint8_t r1[0x10];
    const char* domain;         // 0x98: may be null
    int64_t domainLength;       // 0xa0
    const char* user;           // 0xa8
    int64_t userLength;         // 0xb0
    const char* password;       // 0xb8
    int64_t passwordLength;     // 0xc0
    uint8_t r2[0x90];
    const char* debugFile;      // 0x158: trace file of the exchange, or null
    int64_t debugFileLength;    // 0x160
    uint8_t zero;               // 0x168: 0
    uint8_t one;                // 0x169: 1
    uint8_t r3[2];
    uint32_t soapFlags;         // 0x16c
    HttpWaitHolder* waitHolder; // 0x170
};
static_assert(sizeof(SoapCallDesc) == 0x178 && offsetof(SoapCallDesc, url) == 0x68 &&
              offsetof(SoapCallDesc, soapAction) == 0x78 && offsetof(SoapCallDesc, domain) == 0x98 &&
              offsetof(SoapCallDesc, user) == 0xa8 && offsetof(SoapCallDesc, password) == 0xb8 &&
              offsetof(SoapCallDesc, debugFile) == 0x158 && offsetof(SoapCallDesc, one) == 0x169 &&
              offsetof(SoapCallDesc, soapFlags) == 0x16c && offsetof(SoapCallDesc, waitHolder) == 0x170);

// The text of an element produced piece by piece (createText mode 3): next gives 0 with a
// piece, PUB_CB_END_OF_DATA at the end, another status on failure.
struct XmlTextProducer {
    StatusCode (*next)(XmlTextProducer* self, const char** data, int64_t* length);
};

struct XmlDocument {
    XmlNode* (*documentElement)(XmlDocument* self);                                        // slot 0
    XmlNode* (*createElement)(XmlDocument* self, const char* qname, int64_t length,
                              const XmlNamespaceDecl* ns, Journal* journal);               // slot 1
    void (*release)(XmlDocument* self);                                                    // slot 2
    // mode 0 copies the text; mode 2 takes a block from the desc's pool without copying; mode 3
    // takes `text` as an XmlTextProducer, drained at once into the document's own file.
    XmlNode* (*createText)(XmlDocument* self, const char* text, int64_t length, int32_t mode,
                           Journal* journal);                                              // slot 3
    // Writes the document as text in `encoding` (with its XML declaration) through the sink.
    StatusCode (*serialize)(XmlDocument* self, int32_t encoding, XmlTextSink* sink, Journal* journal); // slot 4
    StatusCode (*setEncoding)(XmlDocument* self, int32_t encoding);                        // slot 5: encoding of serialized text
    // Sends the document as a SOAP call (desc's SoapCallDesc) and runs the handlers over the reply.
    StatusCode (*invoke)(XmlDocument* self, int32_t encoding, uint32_t flags, int64_t reserved,
                         XmlHandlers* handlers, Journal* journal);                         // slot 6
};

struct XmlExtension {
    XmlDocument* (*createDocument)(XmlExtension* self, const XmlDocumentDesc* desc, Journal* journal,
                                   int64_t reserved);                                        // slot 0
    // Parses the text the reader supplies (in textEncoding; 0 = as declared) into a document
    // whose texts are in `encoding`. Never loads DTDs or the network, never expands entities.
    StatusCode (*parseDocument)(XmlExtension* self, int32_t encoding, int32_t textEncoding, uint32_t flags,
                                Journal* journal, XmlReader* reader, XmlDocument** out);    // slot 1
    void (*release)(XmlExtension* self);                                                     // slot 2
};

// ---------------------------------------------------------------------------------------
// vxitcp

struct TcpAddress {
    int32_t family;             // 4 or 6
    int32_t reserved;
    uint8_t bytes[16];
};

struct TcpExtension {
    StatusCode (*resolveHost)(TcpExtension* self, const char* host, int64_t length, TcpAddress* out); // slot 0
    StatusCode (*localHostName)(TcpExtension* self, char* buffer, int64_t capacity, int64_t* outLength); // slot 1
    void (*release)(TcpExtension* self);                                                             // slot 2
    StatusCode (*addressToText)(TcpExtension* self, const TcpAddress* address, char* buffer, int64_t capacity,
                                int64_t* outLength);                                               // slot 3
    StatusCode (*lookupServicePort)(TcpExtension* self, const char16_t* service, int64_t units,
                                    int32_t* outPort);                                              // slot 4
};

// ---------------------------------------------------------------------------------------
// Metadata server (REPOCLI connection service, group 507 slots 16 and up)

// Connection description read by vxServerConnect (front of MetadataLocation).
struct MetadataConnectDesc {
    const char* host;           // 0x00
    int32_t hostLength;         // 0x08
    int32_t port;               // 0x0c
    const char* user;           // 0x10
    int32_t userLength;         // 0x18
    int32_t reserved1;
    const char* password;       // 0x20
    int32_t passwordLength;     // 0x28
    uint8_t reserved2[0x4c - 0x2c];
    char protocol[8];           // 0x4c: "BRIDGE  "
    uint8_t reserved3[0x68 - 0x54];
    const char* repository;     // 0x68
    int32_t repositoryLength;   // 0x70
    uint8_t reserved4[0xc8 - 0x74];
    struct MetadataConnection* connection;  // 0xc8
};
static_assert(offsetof(MetadataConnectDesc, protocol) == 0x4c && offsetof(MetadataConnectDesc, repository) == 0x68 &&
              offsetof(MetadataConnectDesc, repositoryLength) == 0x70 && offsetof(MetadataConnectDesc, connection) == 0xc8 &&
              sizeof(MetadataConnectDesc) == 0xd0);

// One metadata object found through a connection.
struct MetadataObjectRef {
    char id[18];                // 17 characters and a NUL
    char type[46];              // NUL-terminated
};
static_assert(sizeof(MetadataObjectRef) == 64);

struct MetadataService;
// A server connection (from vxServerConnect): sends one request document, NUL-terminated, and
// hands back the reply text (allocated through the service, freed with its freeText) and the
// server's return code (0 done).
struct MetadataConnection {
    StatusCode (*doRequest)(MetadataConnection* self, MetadataService* service, const char* request,
                            char** reply, int32_t* returnCode);
};

// The routine behind "__UCX_KEVASTART_CALLBACK": starts the metadata-client service and
// publishes "__KEVA_SERVICE".
using MetadataStartRoutine = StatusCode (*)();

// Record published under the process-wide named item "__KEVA_SERVICE".
struct MetadataService {
    void (*release)(MetadataService* self);                                         // slot 0
    char* (*allocText)(MetadataService* self, int64_t size);                         // slot 1
    void (*freeText)(MetadataService* self, char* text);                             // slot 2
    StatusCode (*failureStatus)(MetadataService* self, StatusCode callStatus);       // slot 3
    char* (*reallocText)(MetadataService* self, char* text, int64_t newSize);        // slot 4
    MetadataConnection* connection;                                                  // 0x28
    void* reserved[2];
};
static_assert(offsetof(MetadataService, connection) == 0x28 && sizeof(MetadataService) == 0x40);
