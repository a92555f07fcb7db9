// Locations as URIs (through the host's URI extension) and the network extensions of the
// session block.
#include <strings.h>
#include <string>
#include "archive/arc_internal.h"
#include "archive/archive_remote.h"
#include "common/journal_message.h"
#include "common/percent_encode.h"
#include "common/services/net_types.h"

using namespace arcimpl;

namespace {

// Turns location texts into URI objects through the block's URI extension, and reads paths, host
// identity and new URLs back from them. The host check loads the network extensions on demand into
// the session block, where later calls find them again. Texts that the extensions allocate come
// from the state's allocator; they are copied into an ArcText or compared, and then freed here
// with their length plus the NUL. Most failures are written to the block's journal, and the status
// returned is the one the journal yields.
void destroyPoolText(HostAllocator* a, char* text, int64_t length) {
    if (text) a->free(a, text, length + 1, 0);
}

// The text is counted, so lengths are compared first, then characters with ASCII capitals lowered:
// "LocalHost" matches, "localhost." with its 10 characters does not. The IPv6 loopback is listed
// with and without brackets, so either form of host text is recognised.
bool isLoopbackName(const UriText& host) {
    static const char16_t* names[] = {u"localhost", u"127.0.0.1", u"[::1]", u"::1"};
    for (const char16_t* n : names) {
        std::u16string_view want(n);
        if (static_cast<size_t>(host.length) != want.size()) continue;
        bool same = true;
        for (size_t i = 0; i < want.size() && same; ++i) {
            char16_t c = host.text[i];
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
            same = c == want[i];
        }
        if (same) return true;
    }
    return false;
}

// Without a block there is no journal to write to, and the status comes back unchanged.
StatusCode journalledInBlock(ArchiveShared* block, StatusCode st) {
    if (block && block->journal) pubJournalMessage(block->journal, 4, st);
    return block ? arcJournalFailure(block->journal) : st;
}

// Text form of the address a host name resolves to.
StatusCode addressText(TcpExtension* tcp, const char* host, int64_t length, char* out, int64_t* outLength) {
    // The text capacity passed on is 65, while both callers supply 66 zeroed bytes, which leaves a
    // NUL at the end.
    TcpAddress address{};
    if (StatusCode st = tcp->resolveHost(tcp, host, length, &address)) return st;
    return tcp->addressToText(tcp, &address, out, 65, outLength);
}

// Loads one extension into a field of the block and tracks it; keeps an object made meanwhile.
template <class T>
StatusCode loadInto(ArchiveShared* b, const char16_t* name, T** field, int32_t* handle) {
    if (*field) return 0;
    HostExtension* ext = nullptr;
    StatusCode st = b->kernel->loadExtension(b->kernel, name, 6, b->journal, &ext);
    if (st || !ext) return st ? st : arcJournalFailure(b->journal);
    // The field is looked at again because it may have been filled during the load; the copy just
    // loaded is then surplus and is released.
    if (*field) {
        ext->release(ext);
        return 0;
    }
    // Tracking comes before the field is set, so a field filled here always has its handle. On
    // failure the field stays null and a later call tries again.
    if ((st = arcTrackResource(ext, kArchiveOwner, handle))) {
        ext->release(ext);
        return st;
    }
    *field = reinterpret_cast<T*>(ext);
    return 0;
}

}  // namespace

// Each part is skipped when its field is already set, so a call after a partial failure resumes
// where the earlier one stopped.
StatusCode arcLoadNetExtensions(ArchiveShared* b) {
    if (!b) return VX_E_BAD_ARGUMENT;
    if (StatusCode st = loadInto(b, u"vxitcp", &b->tcp, &b->tcpHandle)) return st;
    if (!b->http) {
        HostExtension* ext = nullptr;
        StatusCode st = b->kernel->loadExtension(b->kernel, u"vxhttp", 6, b->journal, &ext);
        if (st || !ext) return st ? st : arcJournalFailure(b->journal);
        auto* http = reinterpret_cast<HttpExtension*>(ext);
        // An earlier call may have stored the client and then failed to track vxhttp; the stored
        // client is kept and no second one is made.
        HttpClient* client = b->httpClient ? nullptr : http->createClient(http, b->journal, 0);
        if (!b->httpClient && !client) {
            st = arcJournalFailure(b->journal);
            http->release(http);
            return st;
        }
        if (client) {
            if ((st = arcTrackResource(client, kArchiveOwner, &b->httpClientHandle))) {
                client->release(client);
                http->release(http);
                return st;
            }
            b->httpClient = client;
        }
        if ((st = arcTrackResource(http, kArchiveOwner, &b->httpHandle))) {
            http->release(http);
            return st;
        }
        // Set last, so a non-null http field also means that the client is there.
        b->http = http;
    }
    return loadInto(b, u"vxexml", &b->xml, &b->xmlHandle);
}

namespace {
// Characters for which the test is true stay as they are: "a b" becomes "a%20b", while a "%20"
// already in the text is not escaped a second time.
std::string ftpPathEscaped(std::string_view text) {
    return pubPercentEncoded(text, [](unsigned char c) { return c != ' ' && c < 0x80; });
}
}  // namespace

// Only bad arguments give a failure status. A text the extension cannot parse is answered like a
// plain path, with 0, a null URI and kind 0, so the caller must look at *out and not at the status
// alone.
StatusCode arcUriParse(ArchiveShared* block, const char* text, int32_t length, Uri** out, int32_t* kind) {
    if (!out || !kind || length < 0 || (!text && length)) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    *kind = 0;
    if (!block || !block->uri) return 0;   // without the URI extension every location is a path
    UriExtension* ext = block->uri;
    Uri* uri = ext->parse(ext, sessionEncoding(), text, length, nullptr);
    if (!uri && length > 6 && strncasecmp(text, "ftp://", 6) == 0) {
        // An FTP path is taken as written: blanks and bytes beyond ASCII go escaped, and come back
        // as they were when the path is read.
        std::string escaped = ftpPathEscaped(std::string_view(text, static_cast<size_t>(length)));
        uri = ext->parse(ext, sessionEncoding(), escaped.data(), static_cast<int64_t>(escaped.size()), nullptr);
    }
    if (!uri) return 0;
    *out = uri;
    *kind = uri->kind;
    return 0;
}

void arcUriRelease(Uri* uri) {
    if (uri) uri->release(uri);
}

// The extension allocates the unescaped path; arcSetText stores its own copy in *out, so the first
// text is freed whether or not that succeeded.
StatusCode arcUriPath(ArchiveState* s, Uri* uri, ArcText* out) {
    if (!s || !uri || !out) return VX_E_BAD_ARGUMENT;
    char* path = nullptr;
    int64_t length = 0;
    StatusCode st = uri->convertComponent(uri, uri->path.text, uri->path.length, "", 0, kUriUnescape, s->allocator,
                                          sessionEncoding(), &path, &length);
    if (st) return journalledInBlock(s->block, st);
    st = arcSetText(s->allocator, out, path, static_cast<int32_t>(length));
    destroyPoolText(s->allocator, path, length);
    return st;
}

StatusCode arcUriHostIsLocal(ArchiveState* s, Uri* uri) {
    if (!s || !uri) return VX_E_BAD_ARGUMENT;
    // Answered before any network extension is loaded, so file URLs without a host or with a
    // loopback host need no lookup.
    if (!uri->host.text || uri->host.length == 0 || isLoopbackName(uri->host)) return 0;
    ArchiveShared* b = s->block;
    char* host = nullptr;
    int64_t hostLength = 0;
    // A null block fails here, and success guarantees that b->tcp is set for the lookups below.
    // Each later step runs only while st is 0, so the one free of host serves every path.
    StatusCode st = arcLoadNetExtensions(b);
    if (!st) st = uri->convertText(uri, uri->host.text, uri->host.length, s->allocator, sessionEncoding(), &host, &hostLength);
    char named[66] = {}, own[66] = {}, ownName[261] = {};
    int64_t namedLength = 0, ownLength = 0, ownNameLength = 0;
    if (!st) st = addressText(b->tcp, host, hostLength, named, &namedLength);
    if (!st) st = b->tcp->localHostName(b->tcp, ownName, 260, &ownNameLength);
    if (!st) st = addressText(b->tcp, ownName, ownNameLength, own, &ownLength);
    destroyPoolText(s->allocator, host, hostLength);
    if (st) {
        vxStatusCauseSet(journalledInBlock(b, st));
        return PUB_E_ARCHIVE_PATH_CHAINED;
    }
    // The resolved addresses decide, not the names, so an alias of this machine that resolves to
    // the same address counts as local.
    return arcEqualNoCase(named, static_cast<int32_t>(namedLength), own, static_cast<int32_t>(ownLength))
               ? 0
               : PUB_E_ARCHIVE_PATH;
}

// Kind and host are taken from the given URI, so the result is a file URL only when that URI is
// one. Its port is not carried over.
StatusCode arcUriFileUrl(ArchiveState* s, Uri* uri, const char* path, int32_t length, ArcText* out) {
    if (!s || !uri || !out || length < 0) return VX_E_BAD_ARGUMENT;
    ArchiveShared* b = s->block;
    if (!b || !b->uri) return VX_E_NOT_SUPPORTED;
    // Room for two UTF-16 units per input byte and two spare: a path of 10 bytes gets 22 units,
    // passed as 44 bytes. If 20 bytes come back, the string is cut to 10 units below.
    std::u16string wide(static_cast<size_t>(length) * 2 + 2, u'\0');
    int64_t bytes = 0;
    StatusCode st = vxTranscode(sessionEncoding(), kEncodingUtf16, path, length, wide.data(),
                                static_cast<int64_t>(wide.size() * 2), &bytes);
    // A lossy conversion is accepted and the URL is built from what was converted.
    if (st && !statusIs(st, VX_S_TRANSCODE_LOSSY)) return journalledInBlock(b, st);
    wide.resize(static_cast<size_t>(bytes / 2));
    UriParts parts{};
    parts.encoding = kUriPartsUtf16;
    parts.kind = uri->kind;
    parts.host = uri->host.text;
    parts.hostLength = uri->host.length;
    parts.port = -1;
    // The parts only point at wide and at the URI's host text, so both must stay alive until
    // createFromParts has returned.
    parts.path = wide.data();
    parts.pathLength = static_cast<int64_t>(wide.size());
    Uri* built = b->uri->createFromParts(b->uri, &parts, b->journal);
    if (!built) return arcJournalFailure(b->journal);
    void* text = nullptr;
    int64_t textLength = 0;
    st = built->format(built, s->allocator, sessionEncoding(), &text, &textLength);
    if (!st) {
        st = arcSetText(s->allocator, out, static_cast<const char*>(text), static_cast<int32_t>(textLength));
        destroyPoolText(s->allocator, static_cast<char*>(text), textLength);
    } else {
        st = journalledInBlock(b, st);
    }
    built->release(built);
    return st;
}
