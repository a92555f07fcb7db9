// vxeuri on uriparser: URIs parsed into UTF-16 parts, built from parts, escaped and unescaped.
// A metadata-server location has the form meta://[user@]HOST[:PORT]/REPOS[;id=REPOSID]/TYPE/ID[?OPTIONS].
#include <uriparser/Uri.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "common/percent_encode.h"
#include "host/core/host.h"
#include "host/net_shared/xml_document.h"

namespace qelnet {
namespace {

// The object behind each Uri handed out: the callers' view is the base, and the strings it points
// at live in `parts`. The index order is fixed, since bind() pairs each index with a field of Uri
// and the rest of the code addresses parts by number. Indexes 6 to 10 are filled only for metadata
// locations, by splitMetadataPath().
struct UriImpl : Uri {
    std::u16string parts[11];   // scheme userInfo host path query fragment options repository repositoryId type id
};

// Gives an empty text when the bytes do not convert, so a caller cannot tell a failed conversion
// from an empty part. The size is halved because transcode() fills a byte string and a UTF-16 unit
// takes two bytes.
std::u16string toU16(std::string_view utf8) {
    std::string out;
    if (qelhost::transcode(kEncodingUtf8, kEncodingUtf16, utf8, out)) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(out.data()), out.size() / 2);
}
std::string toUtf8(std::u16string_view u) {
    std::string out;
    qelhost::transcode(kEncodingUtf16, kEncodingUtf8,
                       std::string_view(reinterpret_cast<const char*>(u.data()), u.size() * 2), out);
    return out;
}
// Texts of UriParts: UTF-16 or bytes of the parts' encoding.
std::string partUtf8(const UriParts* p, const void* text, int64_t length) {
    if (!text || length <= 0) return {};
    if (p->encoding == kUriPartsUtf16 || p->encoding == kEncodingUtf16)
        return toUtf8(std::u16string_view(static_cast<const char16_t*>(text), static_cast<size_t>(length)));
    std::string_view in(static_cast<const char*>(text), static_cast<size_t>(length));
    std::string out;
    if (p->encoding == 0 || p->encoding == kEncodingUtf8 || qelhost::transcode(p->encoding, kEncodingUtf8, in, out))
        out.assign(in);
    return out;
}

// uriparser marks a component that is absent with null pointers, and afterLast lies one past the
// end. Absent and empty components both come back as an empty string.
std::string range(const UriTextRangeA& r) {
    if (!r.first || !r.afterLast) return {};
    return std::string(r.first, r.afterLast);
}
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
// The scheme is compared in lower case, so "HTTP" and "http" give one kind. A scheme outside the
// table gets 99 and still parses.
int32_t kindOf(const std::string& scheme) {
    const std::string s = lower(scheme);
    for (const UriScheme& k : kUriSchemes)
        if (k.name == s) return k.kind;
    return 99;
}
// Null for a kind the table lacks, which extCreateFromParts() uses as its test for a valid kind.
const char* schemeOf(int32_t kind) {
    for (const UriScheme& k : kUriSchemes)
        if (k.kind == kind) return k.name.data();   // the table's names are literals
    return nullptr;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Escapes what a path may not hold; an existing %XX escape stays as it is.
std::string escape(std::string_view in, bool keepSlash, std::string_view extra) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        bool keep = pubUnreserved(c) || (keepSlash && (c == '/' || std::strchr("!$&'()*+,;=:@", c)));
        // Only a '%' followed by two hex digits counts as an existing escape. The last '%' of
        // "50%" has none after it and becomes "%25".
        if (c == '%' && keepSlash && i + 2 < in.size() && isHex(in[i + 1]) && isHex(in[i + 2]))
            keep = true;
        if (c && extra.find(static_cast<char>(c)) != std::string_view::npos) keep = false;
        if (keep) out.push_back(static_cast<char>(c));
        else pubPercentEscape(out, c);
    }
    return out;
}
// Decodes %XX except escapes of the kept characters.
std::string unescape(std::string_view in, std::string_view kept) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && isHex(in[i + 1]) && isHex(in[i + 2])) {
            char c = static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
            // "%00" stays as three characters, since a decoded NUL would end the text early for
            // readers that stop at the terminator.
            if (c != 0 && kept.find(c) == std::string_view::npos) {
                out.push_back(c);
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

// Converts first and allocates after, so a failed conversion returns before any block is taken and
// leaves *out as it was. An empty text still yields a block that holds just the terminator.
StatusCode handOut(std::string_view utf8, HostAllocator* pool, int32_t encoding, void** out, int64_t* outLength) {
    if (!pool || !out) return VX_E_BAD_ARGUMENT;
    std::string conv;
    int64_t unit = 1;
    if (encoding == kEncodingUtf16 || encoding == kUriPartsUtf16) {
        if (qelhost::transcode(kEncodingUtf8, kEncodingUtf16, utf8, conv)) return VX_E_BAD_CHAR;
        unit = 2;
    } else if (encoding == 0 || encoding == kEncodingUtf8) {
        conv.assign(utf8);
    } else if (StatusCode st = qelhost::transcode(kEncodingUtf8, encoding, utf8, conv)) {
        return st;
    }
    // The extra unit is the terminator, which outLength leaves out. "ab" in UTF-16 converts to 4
    // bytes, takes a block of 6 and reports a length of 2.
    auto* block = static_cast<char*>(pool->alloc(pool, static_cast<int64_t>(conv.size()) + unit, 0));
    if (!block) return VX_E_NOMEM;
    std::memcpy(block, conv.data(), conv.size());
    std::memset(block + conv.size(), 0, static_cast<size_t>(unit));
    *out = block;
    if (outLength) *outLength = static_cast<int64_t>(conv.size()) / unit;
    return 0;
}

std::string partText(const UriImpl* u, int i) { return toUtf8(u->parts[i]); }

std::string formatUtf8(const UriImpl* u) {
    std::string s = partText(u, 0) + ":";
    // A mailto URI has no authority, so its address follows the colon directly.
    if (u->kind == kUriMailto) return s + partText(u, 3);
    s += "//";
    if (!u->parts[1].empty()) s += partText(u, 1) + "@";
    s += partText(u, 2);
    if (u->port >= 0) s += ":" + std::to_string(u->port);
    s += partText(u, 3);
    if (!u->parts[4].empty()) s += "?" + partText(u, 4);
    if (!u->parts[5].empty()) s += "#" + partText(u, 5);
    return s;
}

StatusCode uriFormat(Uri* self, HostAllocator* pool, int32_t encoding, void** out, int64_t* outLength) {
    return handOut(formatUtf8(static_cast<UriImpl*>(self)), pool, encoding, out, outLength);
}
StatusCode uriConvertText(Uri*, const char16_t* text, int64_t units, HostAllocator* pool, int32_t encoding, char** out,
                          int64_t* outLength) {
    std::string utf8 = text && units > 0 ? toUtf8(std::u16string_view(text, static_cast<size_t>(units))) : std::string();
    return handOut(utf8, pool, encoding, reinterpret_cast<void**>(out), outLength);
}
// Deletes through the derived type so that the part strings go too. Every UriText pointer read
// from this URI ends here.
void uriRelease(Uri* self) { delete static_cast<UriImpl*>(self); }
StatusCode uriConvertComponent(Uri*, const char16_t* text, int64_t units, const char* special, int64_t specialLength,
                               int32_t mode, HostAllocator* pool, int32_t encoding, char** out, int64_t* outLength) {
    std::string utf8 = text && units > 0 ? toUtf8(std::u16string_view(text, static_cast<size_t>(units))) : std::string();
    std::string_view extra = special && specialLength > 0 ? std::string_view(special, static_cast<size_t>(specialLength))
                                                          : std::string_view();
    std::string result;
    if (mode == kUriUnescape) result = unescape(utf8, extra);
    else if (mode == kUriEscapeSegment) result = escape(unescape(utf8, ""), false, extra);
    else result = escape(utf8, true, extra);
    return handOut(result, pool, encoding, reinterpret_cast<void**>(out), outLength);
}
int32_t defaultPort(int32_t kind) { return kind == kUriHttp ? 80 : kind == kUriHttps ? 443 : kind == kUriFtp ? 21 : -1; }
int32_t uriEquals(Uri* self, Uri* other) {
    auto* a = static_cast<UriImpl*>(self);
    auto* b = static_cast<UriImpl*>(other);
    if (!b || a->kind != b->kind) return 0;
    int32_t pa = a->port >= 0 ? a->port : defaultPort(a->kind), pb = b->port >= 0 ? b->port : defaultPort(b->kind);
    if (pa != pb) return 0;
    if (lower(partText(a, 2)) != lower(partText(b, 2))) return 0;
    auto path = [](const UriImpl* u) {
        std::string p = unescape(partText(u, 3), "");
        return p.empty() ? std::string("/") : p;
    };
    return path(a) == path(b) && a->parts[4] == b->parts[4] ? 1 : 0;
}

// Points the public fields at the strings in `parts`, so it has to run after the last change to
// them: a later assignment could move a string's buffer and leave its field dangling. Copying a
// UriImpl would likewise leave the copy's fields pointing into the original.
void bind(UriImpl* u) {
    UriText* fields[11] = {&u->scheme, &u->userInfo, &u->host, &u->path, &u->query, &u->fragment,
                           &u->options, &u->repository, &u->repositoryId, &u->objectType, &u->objectId};
    for (int i = 0; i < 11; ++i) *fields[i] = {u->parts[i].c_str(), static_cast<int64_t>(u->parts[i].size())};
}

UriImpl* newUri() {
    auto* u = new UriImpl();
    u->format = &uriFormat;
    u->convertText = &uriConvertText;
    u->release = &uriRelease;
    u->convertComponent = &uriConvertComponent;
    u->equals = &uriEquals;
    // -1 stands for no port given; formatUtf8() then writes none and uriEquals() falls back to the
    // default.
    u->port = -1;
    return u;
}

// Splits the path of a metadata location into repository (and id), type and object id.
void splitMetadataPath(UriImpl* u) {
    std::string path = unescape(partText(u, 3), "");
    std::vector<std::string> segs;
    size_t start = path.empty() || path[0] != '/' ? 0 : 1;
    // `<=` lets a trailing slash, or an empty path, add an empty last segment. Segments after the
    // third are ignored.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        segs.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (!segs.empty()) {
        std::string repo = segs[0];
        if (auto semi = repo.find(";id="); semi != std::string::npos) {
            u->parts[8] = toU16(repo.substr(semi + 4));
            repo.resize(semi);
        }
        u->parts[7] = toU16(repo);
    }
    if (segs.size() > 1) u->parts[9] = toU16(segs[1]);
    if (segs.size() > 2) u->parts[10] = toU16(segs[2]);
    // The options of a metadata location are its query, which stays in place for formatting.
    u->parts[6] = u->parts[4];
}

Uri* parseText(int32_t encoding, const char* text, int64_t length) {
    if (!text || length <= 0) return nullptr;
    std::string utf8;
    std::string_view in(text, static_cast<size_t>(length));
    if (encoding == 0 || encoding == kEncodingUtf8 || qelhost::transcode(encoding, kEncodingUtf8, in, utf8)) utf8.assign(in);
    // A drive letter or a plain path is not a URL.
    auto colon = utf8.find(':');
    // "C:\data" has its colon at index 1 and is turned away here, so a scheme needs at least two
    // characters.
    if (colon == std::string::npos || colon < 2) return nullptr;
    UriUriA parsed;
    const char* err = nullptr;
    // The ranges in `parsed` point into utf8, which must stay unchanged until each of them has
    // been copied.
    if (uriParseSingleUriExA(&parsed, utf8.data(), utf8.data() + utf8.size(), &err) != URI_SUCCESS) return nullptr;
    UriImpl* u = newUri();
    std::string scheme = range(parsed.scheme);
    u->kind = kindOf(scheme);
    u->parts[0] = toU16(lower(scheme));
    u->parts[1] = toU16(range(parsed.userInfo));
    u->parts[2] = toU16(parsed.hostText.first ? range(parsed.hostText) : std::string());
    std::string port = range(parsed.portText);
    if (!port.empty()) {
        char* end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        // A number too large for long is clamped by strtol and so fails the upper bound too.
        // Leaving here has to free both the parser's members and the new URI.
        if (*end || p < 0 || p > 65535) {
            uriFreeUriMembersA(&parsed);
            delete u;
            return nullptr;
        }
        u->port = static_cast<int32_t>(p);
    }
    std::string path;
    if (parsed.absolutePath || parsed.hostText.first) path = "/";
    for (UriPathSegmentA* s = parsed.pathHead; s; s = s->next) {
        path += range(s->text);
        if (s->next) path += "/";
    }
    if (u->kind == kUriMailto) path = path.size() && path[0] == '/' && !parsed.absolutePath ? path.substr(1) : path;
    u->parts[3] = toU16(path);
    u->parts[4] = toU16(range(parsed.query));
    u->parts[5] = toU16(range(parsed.fragment));
    // Safe point to free the segment list: path and ranges are now copied into `parts`.
    uriFreeUriMembersA(&parsed);
    if (u->kind == kUriMetadata) splitMetadataPath(u);
    bind(u);
    return u;
}

// A text that is no URL is refused with a null URI, journalled when the caller gives a journal so
// that its failure status says so. The text is not journalled: it may carry a password.
Uri* extParse(UriExtension*, int32_t encoding, const char* text, int64_t length, Journal* journal) {
    Uri* u = parseText(encoding, text, length);
    if (!u) journalFailure(journal, VX_E_URI_PARSE, "");
    return u;
}

// Builds the same kind of object as parseText(), but from separate parts. Each refusal is
// journalled and returns null.
Uri* extCreateFromParts(UriExtension*, const UriParts* p, Journal* journal) {
    if (!p || !schemeOf(p->kind)) {
        journalFailure(journal, VX_E_BAD_ARGUMENT, "URI kind");
        return nullptr;
    }
    UriImpl* u = newUri();
    u->kind = p->kind;
    u->parts[0] = toU16(schemeOf(p->kind));
    // Escaped as a segment, so that an '@' or '/' inside the user info cannot end it early in the
    // formatted URI.
    u->parts[1] = toU16(escape(partUtf8(p, p->userInfo, p->userInfoLength), false, ""));
    std::string host = partUtf8(p, p->host, p->hostLength);
    // The host is written unescaped, so a delimiter or a blank in it would shift where the host
    // ends.
    if (host.find_first_of("/?#@ \r\n") != std::string::npos) {
        journalFailure(journal, VX_E_BAD_ARGUMENT, "host");
        delete u;
        return nullptr;
    }
    u->parts[2] = toU16(host);
    u->port = p->port > 0 ? p->port : -1;
    std::string path;
    if (p->kind == kUriMetadata) {
        // Each piece is escaped on its own and the separators are added afterwards, as escaping
        // would change ';', '=' and '/'. An empty type still gets its slash, so "/Main//B2" keeps
        // the object id in third place.
        path = "/" + escape(partUtf8(p, p->repository, p->repositoryLength), false, "");
        std::string id = partUtf8(p, p->repositoryId, p->repositoryIdLength);
        if (!id.empty()) path += ";id=" + escape(id, false, "");
        path += "/" + escape(partUtf8(p, p->objectType, p->objectTypeLength), false, "");
        path += "/" + escape(partUtf8(p, p->objectId, p->objectIdLength), false, "");
        u->parts[4] = toU16(partUtf8(p, p->options, p->optionsLength));
    } else {
        path = escape(partUtf8(p, p->path, p->pathLength), true, "?#");
        // Without the slash, host "h" and path "a" would format as "ha".
        if (!path.empty() && path[0] != '/' && p->kind != kUriMailto) path.insert(0, "/");
        if (p->options && p->optionsLength > 0) u->parts[4] = toU16(partUtf8(p, p->options, p->optionsLength));
    }
    u->parts[3] = toU16(path);
    // Reads the path and query just set, so the repository, type and id fields hold the decoded
    // text, the same as after a parse.
    if (p->kind == kUriMetadata) splitMetadataPath(u);
    bind(u);
    return u;
}
// Frees the function table alone. URIs made through it hold their own function pointers and are
// released separately.
void extRelease(UriExtension* self) { delete self; }

StatusCode createUriExtension(Journal*, HostExtension** out) {
    auto* x = new UriExtension{&extParse, &extCreateFromParts, &extRelease};
    *out = reinterpret_cast<HostExtension*>(x);
    return 0;
}
qelhost::ExtensionRegistrar g_uriExtension(u"vxeuri", &createUriExtension);

}  // namespace
}  // namespace qelnet
