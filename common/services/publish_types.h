// Host-built records of the publishing routine that transports read: the parsed location
// handed to PublishOps.openLocation, its item codes, and the credential provider of a
// publisher record or a token service.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_objects.h"

// ---------------------------------------------------------------------------------------------
// ParsedLocation: a location parsed into numbered items. Word 0 points to a holder whose first
// word points to the main option list; word 1 is a null-terminated array of definitions (or
// null). A value may carry a nested option list (compound items).

struct LocationOption;
struct LocationOptionList {
    uint8_t reserved00[20];
    int32_t count;                     // +20
    LocationOption** items;            // +24
};
static_assert(sizeof(LocationOptionList) == 32 && offsetof(LocationOptionList, count) == 20 &&
              offsetof(LocationOptionList, items) == 24);

struct OptionValue {
    int32_t reserved00;
    int32_t number;                    // +4 numeric value (credential mode, archive selection)
    LocationOptionList* nested;        // +8 nested option list of a compound item
    void* reserved10;
    char* text;                        // +24
    int32_t length;                    // +32
    int32_t reserved24;
};
static_assert(sizeof(OptionValue) == 40 && offsetof(OptionValue, number) == 4 && offsetof(OptionValue, nested) == 8 &&
              offsetof(OptionValue, text) == 24 && offsetof(OptionValue, length) == 32);

struct LocationOption {
    uint8_t reserved00[16];
    uint32_t code;                     // +16 LocationItemCode
    int32_t count;                     // +20 value count
    OptionValue** values;              // +24
};
static_assert(sizeof(LocationOption) == 32 && offsetof(LocationOption, code) == 16 &&
              offsetof(LocationOption, count) == 20 && offsetof(LocationOption, values) == 24);

struct LocationDefinition {
    char* name;                        // +0
    int64_t nameLength;                // +8
    uint32_t code;                     // +16 (13 a server definition)
    int32_t count;                     // +20 item count
    LocationOption** items;            // +24
};
static_assert(sizeof(LocationDefinition) == 32 && offsetof(LocationDefinition, nameLength) == 8 &&
              offsetof(LocationDefinition, code) == 16 && offsetof(LocationDefinition, count) == 20 &&
              offsetof(LocationDefinition, items) == 24);

struct LocationHolder {
    LocationOptionList* list;          // +0 the main option list
};

struct ParsedLocation {
    LocationHolder* main;              // +0
    LocationDefinition** definitions;  // +8 null-terminated, or null
};
static_assert(sizeof(ParsedLocation) == 16 && offsetof(ParsedLocation, definitions) == 8);

// Item codes of a parsed location (the value meant is the item's first value).
enum LocationItemCode : uint32_t {
    LOC_SERVER_DEFINITION = 13,   // a definition: server definition matched by name
    LOC_PATH = 14,                // path text (server reference, definition)
    LOC_FULL_PATH = 20,           // details: full path text
    LOC_PROPERTY_NAME = 21,       // details, property blocks: name selecting property blocks
    LOC_USER = 22,                // property block: user
    LOC_PASSWORD = 23,            // property block: encoded password
    LOC_LOCATION_TEXT = 29,       // queue: replaces the location text
    LOC_LOCATION_KIND = 30,       // "COLLECTION" or "PARENT"
    LOC_ARCHIVE_SELECT = 31,      // queue: 1 the first archive file, 2 the second
    LOC_PROXY_URL = 32,           // details: proxy URL
    LOC_PROPERTY_BLOCKS = 33,     // definition 0: each value's nested list is a property block
    LOC_CONNECTION = 37,          // connection; nested list holds 48
    LOC_SERVER_REFERENCE = 45,    // nested list holds 37, 47, 14
    LOC_SERVER_NAME = 47,         // name of a server definition
    LOC_DETAILS = 48,             // nested list holds 20, 21, 32, 51, 52, 53, 66
    LOC_SCHEME = 51,              // "HTTP" (default) or "HTTPS"
    LOC_HOST = 52,
    LOC_PORT = 53,
    LOC_QUEUE_MANAGER = 58,
    LOC_QUEUE_NAME = 59,
    LOC_QUEUE_SYSTEM = 62,        // "WebSphere", "MSMQ" or another word
    LOC_MSMQ_PATH = 64,
    LOC_CREDENTIAL_MODE = 66,     // number: 1 property blocks, 4 the request's credential provider
    LOC_LIMIT = 67,               // numeric limit (text)
};

// ---------------------------------------------------------------------------------------------
// CredentialProvider: hands out a user and a password (or token) on request. The texts are the
// provider's; they go back through freeCredentials. Slot 2 releases the provider.

struct CredentialProvider {
    StatusCode (*getCredentials)(CredentialProvider* self, int32_t flags, char** user, int32_t* userLength,
                                 char** password, int32_t* passwordLength);        // slot 0
    void (*freeCredentials)(CredentialProvider* self, char* user, char* password);  // slot 1
    void (*release)(CredentialProvider* self);                                      // slot 2
};
static_assert(offsetof(CredentialProvider, freeCredentials) == 8 && offsetof(CredentialProvider, release) == 16);

// Service id and module of the token service (REPOCLI) for vxServiceGroupLoad.
constexpr int32_t kTokenServiceId = 131579;
