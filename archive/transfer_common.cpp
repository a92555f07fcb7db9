// Helpers shared by the remote locations of the archive library.
#include "common/web_url.h"
#include "common/http_status_text.h"
#include "common/text_helpers.h"
#include "common/journal_message.h"
#include "archive/transfer_common.h"

using namespace arcimpl;

namespace arcnet {

// Gives the transfers their common steps: journalling failures, turning URI parts into strings,
// moving logins, building the target URL and clearing up the local copy. Texts that the URI calls
// allocate are copied into a std::string and freed at once, so callers never own them. A target
// runs from the location's path through the session encoding to UTF-16 and into a new Uri. A
// failure that goes through the journal comes back as the journal's status, not the one passed in.
StatusCode journalled(ArchiveState* s, StatusCode status, std::initializer_list<Insertion> ins) {
    Journal* j = s && s->block ? s->block->journal : nullptr;
    if (j && j->stamp == kJournalStamp && j->log) pubJournalMessage(j, 4, status, ins);
    // A journal without a log still supplies the status; only with no journal at all does the
    // caller's own status come back.
    return j ? arcJournalFailure(j) : status;
}

StatusCode reportHttpStatus(ArchiveState* s, HttpRequest* request, const char* label, int32_t httpStatus) {
    std::string shown = pubHttpStatusShown(request, s->allocator, httpStatus);
    // The request names the location it went to: a remote archive is known by its URL.
    std::string what = label;
    // User information is cut from the URL first, so a login written into the location does not
    // reach the journal.
    if (s->locationUrl.data && s->locationUrl.length > 0)
        what += " " + pubUrlWithoutUserInfo(std::string_view(s->locationUrl.data, static_cast<size_t>(s->locationUrl.length)));
    StatusCode st = journalled(s, PUB_E_HTTP_REQUEST,
                               {insText(what.data(), static_cast<int64_t>(what.size())), insInt(httpStatus),
                                insText(shown.data(), static_cast<int64_t>(shown.size()))});
    return st;
}

void freeUriText(ArchiveState* s, void* text, int64_t length) {
    if (text) s->allocator->free(s->allocator, text, length + 1, 0);
}

StatusCode toUtf16(std::string_view text, std::u16string& out) {
    // Room for one UTF-16 unit per input byte and two spare: 5 bytes of text get 7 units, passed
    // on as 14 bytes.
    out.assign(text.size() + 2, u'\0');
    int64_t bytes = 0;
    StatusCode st = vxTranscode(sessionEncoding(), kEncodingUtf16, text.data(), static_cast<int64_t>(text.size()),
                                out.data(), static_cast<int64_t>(out.size() * 2), &bytes);
    // A lossy conversion is accepted and its result used.
    if (st && !statusIs(st, VX_S_TRANSCODE_LOSSY)) return st;
    out.resize(static_cast<size_t>(bytes / 2));
    return 0;
}

StatusCode uriPart(ArchiveState* s, Uri* uri, const UriText& part, const char* keep, std::string& out) {
    char* text = nullptr;
    int64_t length = 0;
    StatusCode st = keep ? uri->convertComponent(uri, part.text, part.length, keep,
                                                 static_cast<int64_t>(std::strlen(keep)), kUriUnescape, s->allocator,
                                                 sessionEncoding(), &text, &length)
                         : uri->convertText(uri, part.text, part.length, s->allocator, sessionEncoding(), &text, &length);
    if (st) return journalled(s, st);
    out.assign(text ? text : "", static_cast<size_t>(length));
    freeUriText(s, text, length);
    return 0;
}

StatusCode uriText(ArchiveState* s, Uri* uri, std::string& out) {
    void* text = nullptr;
    int64_t length = 0;
    StatusCode st = uri->format(uri, s->allocator, sessionEncoding(), &text, &length);
    if (st) return journalled(s, st);
    out.assign(static_cast<const char*>(text), static_cast<size_t>(length));
    freeUriText(s, text, length);
    return 0;
}

bool endsWithQpk(std::string_view t) {
    // The size test keeps the pointer from running before the start of a short text. "A.QPK"
    // passes, "qpk" does not.
    return t.size() >= 4 && arcEqualNoCase(t.data() + t.size() - 4, 4, ".qpk", 4);
}

bool hasLineBreakOrNul(std::string_view t) {
    // The explicit length 3 is needed: measured as a C string, the set would stop at its NUL and
    // lose it.
    return t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Both slots are freed and cleared even when copying fails, so a login can be taken only once. A
// second call for the same index returns 0 and leaves both texts empty.
StatusCode takeLogin(ArchiveState* s, int32_t i, ArcText* user, ArcText* password) {
    HostAllocator* a = s->allocator;
    arcFreeText(a, user);
    arcFreeText(a, password, true);
    char* u = s->loginUsers ? s->loginUsers[i] : nullptr;
    char* p = s->loginPasswords ? s->loginPasswords[i] : nullptr;
    StatusCode st = 0;
    if (u) st = arcSetText(a, user, u, static_cast<int32_t>(std::strlen(u)));
    if (!st && p) st = arcSetText(a, password, p, static_cast<int32_t>(std::strlen(p)), true);
    if (u) {
        a->free(a, u, static_cast<int64_t>(std::strlen(u)) + 1, 0);
        s->loginUsers[i] = nullptr;
    }
    if (p) {
        pubWipe(p, std::strlen(p));
        // The wiped text can no longer tell its length, so it is freed without a size.
        a->free(a, p, 0, kAllocSizeless);
        s->loginPasswords[i] = nullptr;
    }
    return st;
}


}  // namespace arcnet

namespace arcnet {

// With path "/pub/arc" and file name "sales" this gives "/pub/arc/sales.qpk", or "/pub/arc.qpk"
// without the name. On failure the out pointer stays null.
StatusCode buildTarget(ArchiveState* s, const char* keep, bool withName, Uri** out) {
    *out = nullptr;
    Uri* uri = s->locationUri;
    ArchiveShared* b = s->block;
    if (!uri || !b || !b->uri) return VX_E_BAD_ARGUMENT;
    std::string path;
    if (StatusCode st = uriPart(s, uri, uri->path, keep, path)) return st;
    if (withName) {
        if (!path.empty() && path.back() != '/') path += '/';
        path.append(view(s->fileName));
    }
    path += ".qpk";
    std::u16string wide;
    if (StatusCode st = toUtf16(path, wide)) return journalled(s, st);
    UriParts parts{};
    parts.encoding = kUriPartsUtf16;
    parts.kind = uri->kind;
    parts.host = uri->host.text;
    parts.hostLength = uri->host.length;
    parts.port = uri->port;
    // Points into the local string, which has to live until createFromParts returns.
    parts.path = wide.data();
    parts.pathLength = static_cast<int64_t>(wide.size());
    *out = b->uri->createFromParts(b->uri, &parts, b->journal);
    return *out ? 0 : arcJournalFailure(b->journal);
}

void removeLocalCopy(ArchiveState* s) {
    HoldGuard hold;
    if (filerefSet(s->fileref)) {
        // Deleted before it is cleared, since the fileref is what leads to the file.
        vxFilerefDelete(s->fileref, s->session);
        vxFilerefClear(s->fileref, s->session);
    } else if (textSet(s->physicalPath)) {
        vxFileDeleteByPath(s->physicalPath.data, s->physicalPath.length, s->session);
    }
    std::memset(s->fileref, 0, sizeof s->fileref);
    s->filerefAssigned = 0;
}

// Dropping the pointer makes a second call harmless. Callers close the archive before they remove
// its file.
void closeArchive(ArchiveState* s) {
    if (s->archive && s->engine) s->engine->closeArchive(s->archive);
    s->archive = nullptr;
}

}  // namespace arcnet
