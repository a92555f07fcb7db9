// The queue URL parser: msmq, mqseries and mqseries-c queue URLs, and file, ftp, http and ldap
// URLs split into their %-decoded parts. The record lives in one block from the caller's
// allocator (a 16-byte head, then the record); each text is its own allocation of length + 1.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_objects.h"
#include "common/status.h"

enum UrlKind : int32_t {
    kUrlFile = 0,
    kUrlFtp = 1,
    kUrlHttp = 2,
    kUrlLdap = 3,
    kUrlMqSeries = 4,
    kUrlMqSeriesC = 5,
    kUrlMsmq = 6,
};

struct UrlText {
    char* text;
    int32_t length;
};

struct LdapExtension {
    int32_t critical;
    char* type;
    int32_t typeLength;
    char* value;
    int32_t valueLength;
};
static_assert(sizeof(LdapExtension) == 40);

struct ParsedUrl {
    int32_t kind;
    union {
        struct {
            int32_t hostKind;   // 1 local, 0 named
            UrlText host, path;
        } file;
        struct {
            UrlText user, password;
            int32_t hostKind;
            UrlText host;
            int32_t port;
            UrlText path;
            char type;          // 'A', 'D', 'I' or 0
        } ftp;
        struct {
            int32_t hostKind;
            UrlText host;
            int32_t port;
            UrlText path, fragment, query;
        } http;
        struct {
            char* host;
            int32_t hostLength;
            int32_t port;
            char* dn;
            int32_t dnLength;
            char* attributes;
            int32_t attributesLength;
            int32_t scope;      // 0 base, 1 one, 2 sub
            char* filter;
            int32_t filterLength;
            int32_t extensionCount;
            LdapExtension extensions[1];   // more when the block was grown
        } ldap;
        UrlText queuePath;      // kinds 4, 5, 6
    };
};
static_assert(offsetof(ParsedUrl, ldap.host) == 8 && offsetof(ParsedUrl, ldap.port) == 20 &&
              offsetof(ParsedUrl, ldap.extensionCount) == 68 && offsetof(ParsedUrl, ldap.extensions) == 72 &&
              sizeof(ParsedUrl) == 112);

// The block's head, in front of the record.
struct ParsedUrlBlock {
    HostAllocator* allocator;
    int32_t size;
    uint32_t address;   // the host's IPv4 address when it could be had, else 0
    ParsedUrl record;
};
static_assert(offsetof(ParsedUrlBlock, record) == 16 && sizeof(ParsedUrlBlock) == 128);

// Extension k of an ldap record (the block holds extensionCount of them).
inline LdapExtension* ldapExtension(ParsedUrl* r, int32_t k) {
    return reinterpret_cast<LdapExtension*>(reinterpret_cast<char*>(r) + offsetof(ParsedUrl, ldap.extensions)) + k;
}

StatusCode queueUrlParse(HostAllocator* allocator, const char* text, int32_t length, ParsedUrl** out);
void queueUrlFree(ParsedUrl* record);
