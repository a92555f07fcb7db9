// The queue URL parser.
#include "msgformat/queue_url.h"
#include <iterator>
#include <arpa/inet.h>
#include <cstring>
#include <initializer_list>
#include <string>
#include "common/host_services.h"
#include "common/percent_decode.h"
#include "common/queue_schemes.h"
#include "common/text_helpers.h"
#include "common/status.h"

namespace {

// Splits a URL into a record whose block and texts come from the caller's allocator. queueUrlParse
// checks the scheme, the separator and the length, then hands the text after "://" to the parser
// of that scheme; queue schemes keep that text undecoded. The file, ftp, http and ldap parsers
// decode their own parts and share parseAuthority for user, password, host and port. Blocks start
// zeroed, so a part that was not given stays null or 0, and queueUrlFree can release a record that
// was only half filled when an error came.
constexpr char kSchemeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+.-";
constexpr char kLocalHost[] = "localhost";   // the conventional name of the local host
constexpr int32_t kBlockSize = static_cast<int32_t>(sizeof(ParsedUrlBlock));
// parseLdapExtensions adds 40 bytes per extension to this, so three extensions make a block of 208
// bytes.
constexpr int32_t kLdapBase = 88;            // head and ldap record without extensions

// Sets the message insertions and hands the status back, so a caller can refuse in one return
// statement. Without insertions an empty list is set.
StatusCode fail(StatusCode status, std::initializer_list<Insertion> ins = {}) {
    vxMsgArgsSet(ins);
    return status;
}

// Steps back from the record to the block around it, which holds the allocator and the size. Valid
// only for a record that lies inside a ParsedUrlBlock, as those from newBlock do.
ParsedUrlBlock* blockOf(ParsedUrl* record) {
    return reinterpret_cast<ParsedUrlBlock*>(reinterpret_cast<char*>(record) - offsetof(ParsedUrlBlock, record));
}

// The zero fill is needed: the parsers read port 0 as "not given", and queueUrlFree skips texts
// that are null. On failure the caller's pointer is left as it was.
StatusCode newBlock(HostAllocator* allocator, int32_t kind, ParsedUrl** out) {
    auto* block = static_cast<ParsedUrlBlock*>(allocator->alloc(allocator, kBlockSize, kAllocZero));
    if (!block) return fail(VX_E_NOMEM);
    block->allocator = allocator;
    block->size = kBlockSize;
    block->record.kind = kind;
    *out = &block->record;
    return 0;
}

// Allocates length + 1 bytes for the closing NUL, so even an empty text gets a pointer that is not
// null. The outputs are set only once the copy is complete.
StatusCode copyText(HostAllocator* allocator, const char* text, int32_t length, char** out, int32_t* outLength) {
    auto* t = static_cast<char*>(allocator->alloc(allocator, length + 1, 0));
    if (!t) return fail(VX_E_NOMEM);
    if (length) std::memcpy(t, text, static_cast<size_t>(length));
    t[length] = '\0';
    *out = t;
    *outLength = length;
    return 0;
}

// Gives back length + 1 bytes, the size copyText asked for, so a stored length must not change
// while its text lives. Clearing both makes a second call harmless.
void freeText(HostAllocator* allocator, char*& text, int32_t& length) {
    if (text) allocator->free(allocator, text, length + 1, 0);
    text = nullptr;
    length = 0;
}
void freeText(HostAllocator* allocator, UrlText& t) { freeText(allocator, t.text, t.length); }

// %-decodes a part into a new text; every '%' must start an escape.
StatusCode decodeText(HostAllocator* allocator, const char* text, int32_t length, char** out, int32_t* outLength) {
    // Decoded into a temporary first, because the final length is known only afterwards and the
    // stored text must be allocated at exactly that size.
    std::string decoded;
    PercentFault fault = pubPercentDecode(std::string_view(text, static_cast<size_t>(length)), decoded,
                                          PercentMode::kStrict);
    if (fault) {
        const auto at = static_cast<int32_t>(fault.at);
        // Counts the characters after the '%': for "ab%4" the fault is at 2, so 4 - 2 - 1 leaves 1
        // and the message shows "4".
        const int32_t left = length - at - 1;
        if (fault.kind == PercentFault::kShort)
            return fail(URL_E_BAD_PART, {insInt(left), insText(text + at + 1, left)});
        // The number error is recorded as the cause before the chained status is returned with the
        // two characters that are no valid escape.
        vxStatusCauseSet(VX_E_BAD_NUMBER | 0x40000000u);
        return fail(URL_E_BAD_PART_CHAINED, {insInt(2), insText(text + at + 1, 2)});
    }
    return copyText(allocator, decoded.data(), static_cast<int32_t>(decoded.size()), out, outLength);
}
StatusCode decodeText(HostAllocator* allocator, const char* text, int32_t length, UrlText& out) {
    return decodeText(allocator, text, length, &out.text, &out.length);
}

// An empty host counts as local. The raw text is compared first and decoded only if it holds a
// '%', so "%6Cocalhost" matches too. A text that cannot be decoded answers false, and
// parseAuthority then meets the same error in its own decoding and reports it.
bool isLocalName(HostAllocator* allocator, const char* host, int32_t length) {
    const int32_t n = static_cast<int32_t>(sizeof kLocalHost - 1);
    if (length == 0 || pubEqualNoCase(host, length, kLocalHost, n)) return true;
    if (pubFindChar(host, length, '%') < 0) return false;
    char* decoded = nullptr;
    int32_t decodedLength = 0;
    if (decodeText(allocator, host, length, &decoded, &decodedLength) != 0) return false;
    bool local = pubEqualNoCase(decoded, decodedLength, kLocalHost, n) != 0;
    freeText(allocator, decoded, decodedLength);
    return local;
}

// Tells parseAuthority where to store each part. A null user or port means the scheme has no such
// part, and its '@' or ':' is then not looked for. host and hostLength must always be set, and
// user needs userLength and both password fields with it.
struct Authority {
    char** user = nullptr;
    int32_t* userLength = nullptr;
    char** password = nullptr;
    int32_t* passwordLength = nullptr;
    char** host = nullptr;
    int32_t* hostLength = nullptr;
    int32_t* hostKind = nullptr;
    int32_t* port = nullptr;
    uint32_t* address = nullptr;
    bool keepEmptyHost = true;   // false: an empty host stays null (ldap)
};

// Cuts from the outside in: first the user part up to '@', then the port after ':', and what is
// left is the host. "u1:p1@h1:8021" gives user u1, password p1, port 8021 and host h1.
StatusCode parseAuthority(HostAllocator* allocator, const char* text, int32_t length, const Authority& a) {
    if (a.user) {
        int32_t at = pubFindChar(text, length, '@');
        // An '@' at the very start means an empty user; it is skipped and the user stays null.
        if (at == 0) {
            ++text;
            --length;
        } else if (at > 0) {
            int32_t colon = pubFindChar(text, at, ':');
            // A password without a user, as in ":p1@h1", is refused.
            if (colon == 0) return fail(URL_E_AUTHORITY);
            int32_t userEnd = colon > 0 ? colon : at;
            if (StatusCode st = decodeText(allocator, text, userEnd, a.user, a.userLength)) return st;
            // With nothing between ':' and '@' the password stays null, the same as without a
            // colon.
            if (colon > 0 && colon + 1 < at)
                if (StatusCode st = decodeText(allocator, text + colon + 1, at - colon - 1, a.password, a.passwordLength))
                    return st;
            text += at + 1;
            length -= at + 1;
        }
    }
    if (a.port) {
        int32_t colon = pubFindChar(text, length, ':');
        if (colon >= 0) {
            // A colon with nothing after it leaves the port 0, so the caller's default applies.
            if (colon + 1 < length) {
                int32_t used = 0;
                if (StatusCode st = vxIntegerRead(text + colon + 1, length - colon - 1, 0, &used, a.port)) return st;
            }
            length = colon;
        }
    }
    if (isLocalName(allocator, text, length)) {
        // An ldap URL may omit its host; the field then stays null and is not filled with this
        // machine's name.
        if (length == 0 && !a.keepEmptyHost) return 0;
        if (a.hostKind) *a.hostKind = 1;
        char name[99];
        int64_t n = 0;
        // If the machine's name cannot be had, the host becomes an empty text and the parse goes
        // on.
        if (vxLocalHostNameGet(name, sizeof name, &n) != 0) n = 0;
        if (StatusCode st = copyText(allocator, name, static_cast<int32_t>(n), a.host, a.hostLength)) return st;
    } else {
        if (a.hostKind) *a.hostKind = 0;
        if (StatusCode st = decodeText(allocator, text, length, a.host, a.hostLength)) return st;
    }
    // Only a numeric address is taken: the parser itself never looks names up.
    in_addr addr{};
    // inet_pton needs the NUL that copyText adds. The address is stored in host byte order, and
    // for any other host name it keeps the 0 of the fresh block.
    if (a.address && *a.host && inet_pton(AF_INET, *a.host, &addr) == 1) *a.address = ntohl(addr.s_addr);
    return 0;
}

// The slash that ends the host is required and is not part of the path: "h1/a/b" gives host h1 and
// path "a/b". With "/a" the host is empty and so counts as local. No user or port is set up here,
// so a colon stays in the host.
StatusCode parseFile(HostAllocator* allocator, const char* rest, int32_t length, ParsedUrl* r, uint32_t* address) {
    int32_t slash = pubFindChar(rest, length, '/');
    if (slash < 0) return fail(URL_E_NO_PATH);
    if (slash + 1 >= length) return fail(URL_E_EMPTY_PATH);
    if (StatusCode st = decodeText(allocator, rest + slash + 1, length - slash - 1, r->file.path)) return st;
    Authority a;
    a.host = &r->file.host.text;
    a.hostLength = &r->file.host.length;
    a.hostKind = &r->file.hostKind;
    a.address = address;
    return parseAuthority(allocator, rest, slash, a);
}

// The slash is optional. Without it the path stays null, while "h1/" gives an empty path that is
// not null.
StatusCode parseFtp(HostAllocator* allocator, const char* rest, int32_t length, ParsedUrl* r, uint32_t* address) {
    int32_t slash = pubFindChar(rest, length, '/');
    int32_t authorityLength = slash < 0 ? length : slash;
    if (slash >= 0) {
        const char* path = rest + slash + 1;
        int32_t pathLength = length - slash - 1;
        int32_t semi = pubFindChar(path, pathLength, ';');
        if (semi == 0) return fail(URL_E_TOO_SHORT, {insText("ftp", 3)});
        if (semi > 0) {
            const char* type = path + semi + 1;
            int32_t typeLength = pathLength - semi - 1;
            // Takes the sixth character, the one after "type=", and clears bit 0x20 to make a
            // letter upper case, so 'i' becomes 'I'. A shorter text yields 0 and is refused below.
            char t = typeLength >= 6 ? static_cast<char>(type[5] & ~0x20) : 0;
            if (t != 'A' && t != 'D' && t != 'I') return fail(URL_E_FTP_TYPE, {insInt(typeLength), insText(type, typeLength)});
            r->ftp.type = t;
            // The path ends before the ';', so the type does not end up in it.
            pathLength = semi;
        }
        if (StatusCode st = decodeText(allocator, path, pathLength, r->ftp.path)) return st;
    }
    Authority a;
    a.user = &r->ftp.user.text;
    a.userLength = &r->ftp.user.length;
    a.password = &r->ftp.password.text;
    a.passwordLength = &r->ftp.password.length;
    a.host = &r->ftp.host.text;
    a.hostLength = &r->ftp.host.length;
    a.hostKind = &r->ftp.hostKind;
    a.port = &r->ftp.port;
    a.address = address;
    if (StatusCode st = parseAuthority(allocator, rest, authorityLength, a)) return st;
    // Port 0 means none was given; the default is filled in only after the authority has been
    // parsed.
    if (r->ftp.port == 0) r->ftp.port = 21;
    return 0;
}

StatusCode parseHttp(HostAllocator* allocator, const char* rest, int32_t length, ParsedUrl* r, uint32_t* address) {
    int32_t slash = pubFindChar(rest, length, '/');
    int32_t authorityLength = slash < 0 ? length : slash;
    if (slash >= 0) {
        const char* p = rest + slash + 1;
        int32_t n = length - slash - 1;
        if (n > 0 && p[0] == '#') return fail(URL_E_TOO_SHORT, {insText("http", 4)});
        int32_t hash = pubFindChar(p, n, '#');
        int32_t pathLength = n;
        const char* query = nullptr;
        int32_t queryLength = 0;
        // With a fragment present, the query is looked for behind it. For "a#b?c" the hash is at
        // 1, the rest "b?c" has its '?' at 1, and the path is "a", the fragment "b" and the query
        // "c".
        if (hash > 0 && hash + 1 < n) {
            pathLength = hash;
            const char* frag = p + hash + 1;
            int32_t fragLength = n - hash - 1;
            int32_t q = pubFindChar(frag, fragLength, '?');
            if (q == 0) return fail(URL_E_TOO_SHORT, {insText("http", 4)});
            if (q > 0) {
                query = frag + q + 1;
                queryLength = fragLength - q - 1;
                fragLength = q;
            }
            if (StatusCode st = decodeText(allocator, frag, fragLength, r->http.fragment)) return st;
        } else {
            int32_t q = pubFindChar(p, n, '?');
            if (q == 0) return fail(URL_E_TOO_SHORT, {insText("http", 4)});
            if (q > 0) {
                query = p + q + 1;
                queryLength = n - q - 1;
                pathLength = q;
            }
        }
        if (StatusCode st = decodeText(allocator, p, pathLength, r->http.path)) return st;
        // Tests the pointer and not the length, so "a?" stores an empty query while "a" leaves it
        // null.
        if (query)
            if (StatusCode st = decodeText(allocator, query, queryLength, r->http.query)) return st;
    }
    Authority a;
    a.host = &r->http.host.text;
    a.hostLength = &r->http.host.length;
    a.hostKind = &r->http.hostKind;
    a.port = &r->http.port;
    a.address = address;
    if (StatusCode st = parseAuthority(allocator, rest, authorityLength, a)) return st;
    if (r->http.port == 0) r->http.port = 80;
    return 0;
}

// Counts the items first, grows the block once to hold them, then fills them in. Growing can move
// the block, so *record is updated and a pointer into the old record must not be used after the
// call.
StatusCode parseLdapExtensions(HostAllocator* allocator, const char* text, int32_t length, ParsedUrl** record) {
    int32_t count = 0;
    // A comma at the very end opens no further item: "a=1,b" counts 2 and "a=1," counts 1.
    for (int32_t i = 0; i < length; ++i)
        if (text[i] == ',' && i + 1 < length) ++count;
    ++count;
    if (count > 1) {
        ParsedUrlBlock* block = blockOf(*record);
        // For two items this is 88 + 80 = 168 bytes. A single item needs no growth, as the first
        // block has room for it.
        int32_t size = kLdapBase + 40 * count;
        auto* grown = static_cast<ParsedUrlBlock*>(vxPoolRealloc(block->allocator, block, block->size, size, kAllocZero));
        if (!grown) return fail(VX_E_NOMEM);
        // The new size must be stored, because queueUrlFree passes it when it gives the block
        // back.
        grown->size = size;
        *record = &grown->record;
    }
    ParsedUrl* r = *record;
    for (int32_t k = 0; k < count; ++k) {
        int32_t comma = pubFindChar(text, length, ',');
        int32_t itemLength = comma < 0 ? length : comma;
        const char* item = text;
        int32_t skip = pubSkipChar(item, itemLength, ' ');
        // A negative result means that only spaces were found, so the item becomes empty.
        if (skip < 0) skip = itemLength;
        item += skip;
        itemLength -= skip;
        LdapExtension& e = *ldapExtension(r, k);
        if (itemLength > 0 && item[0] == '!') {
            e.critical = 1;
            ++item;
            --itemLength;
        }
        // The first '=' ends the type. Spaces before it are trimmed, but the value keeps its
        // spaces; without '=' the value stays null.
        int32_t eq = pubFindChar(item, itemLength, '=');
        int32_t typeLength = static_cast<int32_t>(pubTrimmedLength(item, eq < 0 ? itemLength : eq));
        // Raised before the decoding, so that queueUrlFree also reaches this item if its type was
        // stored and its value then fails.
        r->ldap.extensionCount = k + 1;
        if (StatusCode st = decodeText(allocator, item, typeLength, &e.type, &e.typeLength)) return st;
        if (eq >= 0)
            if (StatusCode st = decodeText(allocator, item + eq + 1, itemLength - eq - 1, &e.value, &e.valueLength))
                return st;
        if (comma < 0) break;
        text += comma + 1;
        length -= comma + 1;
    }
    return 0;
}

// Makes its own block and takes a pointer to the record pointer, since the extensions may move the
// record. Up to five parts follow the slash, split by '?': "o=x?cn?sub" gives dn "o=x", attributes
// "cn" and scope 2.
StatusCode parseLdap(HostAllocator* allocator, const char* rest, int32_t length, ParsedUrl** record) {
    if (StatusCode st = newBlock(allocator, kUrlLdap, record)) return st;
    int32_t slash = pubFindChar(rest, length, '/');
    int32_t authorityLength = slash < 0 ? length : slash;
    if (slash >= 0) {
        const char* p = rest + slash + 1;
        int32_t n = length - slash - 1;
        for (int part = 0; part < 5 && n >= 0; ++part) {
            // The fifth part is not split any further, so a '?' inside the extensions belongs to
            // them.
            int32_t q = part < 4 ? pubFindChar(p, n, '?') : -1;
            int32_t partLength = q < 0 ? n : q;
            ParsedUrl* r = *record;
            // An empty part keeps its zeroed field, so a scope left out is 0, the same as "base".
            if (partLength > 0) {
                StatusCode st = 0;
                if (part == 0) st = decodeText(allocator, p, partLength, &r->ldap.dn, &r->ldap.dnLength);
                if (part == 1) st = decodeText(allocator, p, partLength, &r->ldap.attributes, &r->ldap.attributesLength);
                if (part == 3) st = decodeText(allocator, p, partLength, &r->ldap.filter, &r->ldap.filterLength);
                if (part == 4) st = parseLdapExtensions(allocator, p, partLength, record);
                if (part == 2) {
                    if (pubEqualNoCase(p, partLength, "base", 4)) r->ldap.scope = 0;
                    else if (pubEqualNoCase(p, partLength, "one", 3)) r->ldap.scope = 1;
                    else if (pubEqualNoCase(p, partLength, "sub", 3)) r->ldap.scope = 2;
                    else st = fail(URL_E_LDAP, {insText(p, partLength)});
                }
                if (st) return st;
            }
            if (q < 0) break;
            p += q + 1;
            n -= q + 1;
        }
    }
    // Read again after the loop, because parseLdapExtensions may have moved the block; the
    // addresses stored in the Authority must point into the current one.
    ParsedUrl* r = *record;
    Authority a;
    a.host = &r->ldap.host;
    a.hostLength = &r->ldap.hostLength;
    a.port = &r->ldap.port;
    a.address = &blockOf(r)->address;
    a.keepEmptyHost = false;
    if (StatusCode st = parseAuthority(allocator, rest, authorityLength, a)) return st;
    if (r->ldap.port == 0) r->ldap.port = 389;
    return 0;
}

struct Scheme {
    std::string_view name;
    int32_t minimum;
    UrlKind kind;
};
// Ties the last three rows of the table to the shared scheme list. A scheme added there, or queue
// kinds that no longer follow each other, stops the build.
static_assert(std::size(kQueueSchemes) == 3 && kUrlMqSeriesC == kUrlMqSeries + 1 && kUrlMsmq == kUrlMqSeries + 2);
constexpr Scheme kSchemes[] = {
    {"file", 8, kUrlFile},
    {"ftp", 7, kUrlFtp},
    {"http", 8, kUrlHttp},
    {"ldap", 8, kUrlLdap},
    {kQueueSchemes[0].name, kQueueSchemes[0].shortest, kUrlMqSeries},
    {kQueueSchemes[1].name, kQueueSchemes[1].shortest, kUrlMqSeriesC},
    {kQueueSchemes[2].name, kQueueSchemes[2].shortest, kUrlMsmq},
};

}  // namespace

StatusCode queueUrlParse(HostAllocator* allocator, const char* text, int32_t length, ParsedUrl** out) {
    if (!out) return fail(VX_E_BAD_ARGUMENT);
    *out = nullptr;
    if (!allocator || !text || length < 0) return fail(VX_E_BAD_ARGUMENT);
    const int32_t colon = pubFindChar(text, length, ':');
    // Covers both a missing colon and an empty scheme before it.
    if (colon <= 0) return fail(URL_E_NO_SCHEME);
    int32_t bad = arcFindNotInSet(text, colon, kSchemeAlphabet, static_cast<int32_t>(sizeof kSchemeAlphabet - 1));
    if (bad >= 0) return fail(URL_E_BAD_CHAR, {insText(text + bad, 1)});
    // The length test keeps memcmp inside the text. For the four schemes named in the table, a URL
    // too short to be compared here fails the minimum length below.
    if (colon + 3 < length && std::memcmp(text + colon, "://", 3) != 0)
        return fail(URL_E_NO_SEPARATOR, {insText(text + colon, 3)});
    const Scheme* scheme = nullptr;
    for (const Scheme& s : kSchemes)
        if (pubEqualNoCase(text, colon, s.name.data(), static_cast<int32_t>(s.name.size()))) scheme = &s;
    if (!scheme) return fail(URL_E_UNKNOWN_SCHEME, {insInt(colon), insText(text, colon)});
    if (length < scheme->minimum)
        return fail(URL_E_TOO_SHORT, {insText(scheme->name.data(), static_cast<int64_t>(scheme->name.size()))});
    const char* rest = text + colon + 3;
    const int32_t restLength = length - colon - 3;
    ParsedUrl* record = nullptr;
    StatusCode st = 0;
    if (scheme->kind == kUrlLdap) {
        st = parseLdap(allocator, rest, restLength, &record);
    } else {
        st = newBlock(allocator, scheme->kind, &record);
        // Taken only when newBlock succeeded, since blockOf must not be applied to a null record.
        uint32_t* address = st ? nullptr : &blockOf(record)->address;
        if (st == 0) {
            switch (scheme->kind) {
                case kUrlFile: st = parseFile(allocator, rest, restLength, record, address); break;
                case kUrlFtp: st = parseFtp(allocator, rest, restLength, record, address); break;
                case kUrlHttp: st = parseHttp(allocator, rest, restLength, record, address); break;
                // Queue schemes come here: the text after "://" is copied as it stands, without
                // decoding.
                default: st = copyText(allocator, rest, restLength, &record->queuePath.text, &record->queuePath.length);
            }
        }
    }
    // Releases the parts stored before the error. The record is still null if its block could not
    // be allocated, which queueUrlFree accepts.
    if (st) {
        queueUrlFree(record);
        return st;
    }
    *out = record;
    return 0;
}

// The kind decides which fields are read, so it must stay as newBlock set it. Accepts null and
// does nothing then.
void queueUrlFree(ParsedUrl* r) {
    if (!r) return;
    ParsedUrlBlock* block = blockOf(r);
    // Copied out first, because the last call frees the block that holds this pointer.
    HostAllocator* a = block->allocator;
    switch (r->kind) {
        case kUrlFile:
            freeText(a, r->file.host);
            freeText(a, r->file.path);
            break;
        case kUrlFtp:
            freeText(a, r->ftp.user);
            freeText(a, r->ftp.password);
            freeText(a, r->ftp.host);
            freeText(a, r->ftp.path);
            break;
        case kUrlHttp:
            freeText(a, r->http.host);
            freeText(a, r->http.path);
            freeText(a, r->http.fragment);
            freeText(a, r->http.query);
            break;
        case kUrlLdap:
            freeText(a, r->ldap.host, r->ldap.hostLength);
            freeText(a, r->ldap.dn, r->ldap.dnLength);
            freeText(a, r->ldap.attributes, r->ldap.attributesLength);
            freeText(a, r->ldap.filter, r->ldap.filterLength);
            for (int32_t k = 0; k < r->ldap.extensionCount; ++k) {
                LdapExtension* e = ldapExtension(r, k);
                freeText(a, e->type, e->typeLength);
                freeText(a, e->value, e->valueLength);
            }
            break;
        default:
            freeText(a, r->queuePath);
    }
    // The block goes last, as the text pointers lie inside it, and with its stored size, which
    // extensions may have raised.
    a->free(a, block, block->size, 0);
}
