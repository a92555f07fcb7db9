// Entry resources: every entry kind but nested packages is written by zipput's writer for it,
// each archive member it makes becoming one resource with the entry's properties.
#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include "common/url.h"
#include "common/csv_writer.h"
#include "common/generated_names.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "davput/dav_member_stream.h"
#include "davput/dav_read_back.h"
#include "webio/dav_property_set.h"
#include "davput/dav_publish.h"
#include "davput/dav_replace.h"
#include "davput/dav_lock.h"
#include "davput/dav_staging.h"
#include "pkgio/package_format.h"
#include "common/text_helpers.h"

namespace {

DavMemberStream::Writer writerFor(const PublishEntry* e) {
    switch (entryKindOf(e->kind)) {
        case ENTRY_HTML: return &pkgWriteHtmlSet;
        case ENTRY_DATASET: return &pkgWriteDataSet;
        case ENTRY_TEXT_FILE:
            return [](const ZipputWriteContext& c, ArchiveHandle* a, PublishEntry* en) {
                return pkgWriteFile(c, a, en, nullptr, 0, 1);
            };
        case ENTRY_BINARY_FILE:
            return [](const ZipputWriteContext& c, ArchiveHandle* a, PublishEntry* en) {
                return pkgWriteFile(c, a, en, nullptr, 0, 0);
            };
        case ENTRY_MDDB: case ENTRY_DMDB: case ENTRY_FDB: case ENTRY_VIEW: return &pkgWriteLibraryMember;
        case ENTRY_REFERENCE: return &pkgWriteReference;
        case ENTRY_CATALOG: return &pkgWriteCatalog;
        case ENTRY_VIEWER: return &pkgWriteViewer;
        case ENTRY_PACKAGE: break;   // a sub-collection, not a member
    }
    return nullptr;
}

const char16_t* contentType(const PublishEntry* e, std::u16string& buffer) {
    if (e->kind == ENTRY_DATASET && e->dataset.asCsv == 1) return u"application/x-comma-separated-values";
    if (e->kind == ENTRY_DATASET) return u"application/octet-stream";
    if ((e->kind == ENTRY_TEXT_FILE || e->kind == ENTRY_BINARY_FILE) && e->mimeTypeLength > 0) {
        buffer.clear();
        for (unsigned char c : pubTextView(e->mimeType, e->mimeTypeLength)) buffer.push_back(c);
        return buffer.c_str();
    }
    return nullptr;
}

// How a person knows the entry in a message: its source path, member or set name.
std::string entryLabel(const PublishEntry* e) {
    switch (entryKindOf(e->kind)) {
        case ENTRY_TEXT_FILE: case ENTRY_BINARY_FILE: return std::string(pubTextView(e->file.path, e->file.pathLength));
        case ENTRY_VIEWER: return std::string(pubTextView(e->viewer.path, e->viewer.pathLength));
        case ENTRY_DATASET: case ENTRY_MDDB: case ENTRY_DMDB: case ENTRY_FDB: case ENTRY_VIEW: case ENTRY_CATALOG: {
            const EntryMemberName& m = e->kind == ENTRY_DATASET ? e->dataset.member
                                       : e->kind == ENTRY_CATALOG ? e->catalog.member : e->libraryMember.member;
            std::string libref(m.libref, sizeof m.libref);
            libref.erase(libref.find_last_not_of(' ') + 1);
            std::string member(m.name, static_cast<size_t>(std::clamp<int>(m.nameLength, 0, sizeof m.name)));
            return libref + "." + member;
        }
        case ENTRY_HTML: return "HTML set " + std::string(pubTextView(e->html.setName, e->html.setNameLength));
        case ENTRY_REFERENCE: return std::string(pubTextView(e->reference.text, e->reference.textLength));
        case ENTRY_PACKAGE: return "package " + std::string(pubTextView(e->nested.name, e->nested.nameLength));
    }
    return "entry";
}

// A binary file from a local path is sent byte for byte: its size, declared up front so that
// the PUT carries a Content-Length rather than a chunked body. 0: not known (sent chunked).
int64_t declaredSize(const PublishEntry* e) {
    if (e->kind != ENTRY_BINARY_FILE || e->file.sourceKind != kSourcePhysicalPath) return 0;
    std::string path(pubTextView(e->file.path, e->file.pathLength));
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<int64_t>(st.st_size);
}

// A file entry small enough to be written whole in the caller's thread before its PUT: a
// thread started and handed over to costs more than such a file's bytes. A text file's line
// ends may grow it, well within what the stream holds.
bool writtenHere(const PublishEntry* e) {
    constexpr int64_t kSmallFile = 64 * 1024;
    if (e->kind != ENTRY_TEXT_FILE && e->kind != ENTRY_BINARY_FILE) return false;
    if (e->file.sourceKind != kSourcePhysicalPath) return false;
    std::string path(pubTextView(e->file.path, e->file.pathLength));
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_size <= kSmallFile;
}

// Where the members of one writer go and how they are numbered.
struct MemberTarget {
    DavCollection* collection;
    bool properties = true;    // false: stored without properties (the package viewer)
    bool htmlSet = false;      // pieces of an HTML set
    bool loose = false;        // a set without a name: pieces share one position and a loose-set number
    bool named = false;        // pieces of a named set: position 0, common properties on the sub-collection
    int32_t sharedPosition = -1;   // loose set: the position its first piece took
    int32_t looseSet = 0;          // loose set: its number once assigned
};

int32_t takePosition(DavPublishContext& ctx, const DavCollection& c, const std::string& url) {
    int32_t position = c.update ? davLookupPosition(c.positions, url, ctx.nextPosition) : ctx.nextPosition;
    if (position == ctx.nextPosition) ++ctx.nextPosition;
    return position;
}

// The loose set an HTML piece belongs to: one number per set and destination.
int32_t looseSetNumber(DavPublishContext& ctx, int32_t* assigned) {
    if (*assigned > 0) return *assigned;
    int32_t& counter = ctx.destination->looseSetCounter;
    if (counter == 0) counter = 1;
    *assigned = counter++;
    return *assigned;
}

StatusCode entryProperties(DavPublishContext& ctx, PublishEntry* e, std::string_view property, int32_t position,
                           MemberTarget& target, DavPropertySet& set) {
    Journal* journal = ctx.instance->journal;
    std::string_view type;
    switch (entryKindOf(e->kind)) {
        case ENTRY_DATASET: type = entryKindWord(e->dataset.asCsv == 1 ? ENTRY_BINARY_FILE : ENTRY_DATASET); break;
        case ENTRY_VIEWER: break;
        case ENTRY_PACKAGE: case ENTRY_HTML: case ENTRY_TEXT_FILE: case ENTRY_BINARY_FILE: case ENTRY_MDDB:
        case ENTRY_DMDB: case ENTRY_FDB: case ENTRY_VIEW: case ENTRY_REFERENCE: case ENTRY_CATALOG:
            type = entryKindWord(e->kind);
            break;
    }
    const bool bare = target.named;   // a named set's texts are on its sub-collection
    StatusCode st = set.common(e->version, position, type, bare ? nullptr : e->description,
                               bare ? 0 : e->descriptionLength, bare ? nullptr : e->nameValue,
                               bare ? 0 : e->nameValueLength, journal);
    if (st != 0) return st;
    auto value = [&](PropertyKey key) { return davPropertyValue(property, key); };
    auto has = [&](PropertyKey key) {
        bool present = false;
        davPropertyValue(property, key, &present);
        return present;
    };
    switch (entryKindOf(e->kind)) {
        case ENTRY_TEXT_FILE:
        case ENTRY_BINARY_FILE:
        case ENTRY_VIEWER: {
            if (e->kind == ENTRY_VIEWER) {
                set.add(davprop::kViewer, e->viewer.viewerKind == VIEWER_HTML ? davprop::kViewerHtml : davprop::kViewerText);
                if (has(PropertyKey::Encoding)) set.add(davprop::kEncodingOffset, value(PropertyKey::EncodingOffset));
            }
            std::string maxl = value(PropertyKey::Maxl);
            set.add(davprop::kMaximumLength, maxl.empty() ? "8092" : maxl);
            if (has(PropertyKey::Encoding)) set.add(davprop::kEncoding, davprop::unquoted(value(PropertyKey::Encoding)));
            if (e->kind != ENTRY_VIEWER && e->mimeTypeLength > 0)
                set.add(davprop::kMimeType, davprop::quoted(pubTextView(e->mimeType, e->mimeTypeLength)));
            break;
        }
        case ENTRY_DATASET:
            if (e->dataset.asCsv == 1) {
                uint8_t sep = e->dataset.csvSeparator ? e->dataset.csvSeparator : uint8_t(',');
                set.add(davprop::kCsvSeparator, davprop::quoted(std::string(1, static_cast<char>(sep))));
                if (e->dataset.csvFlags & kEntryCsvNoNames) set.add(davprop::kCsvNoVariableNames, davprop::kFlagValue);
                if (e->dataset.csvFlags & kEntryCsvNoLabels) set.add(davprop::kCsvNoLabels, davprop::kFlagValue);
                if (pubCsvWritesUtf8(static_cast<uint32_t>(e->dataset.csvFlags))) set.add(davprop::kCsvUtf8, davprop::kFlagValue);
                set.add(davprop::kMimeType, "application/x-comma-separated-values");
            } else {
                std::string nobs = value(PropertyKey::Nobs);
                set.add(davprop::kObservations, nobs.empty() ? "0" : nobs);
            }
            break;
        case ENTRY_REFERENCE:
            set.add(davprop::kReferenceType, pkgReferenceWord(e->reference.referenceKind));
            set.addInt(davprop::kMaximumLength, e->reference.textLength);
            break;
        case ENTRY_HTML: {
            if (target.loose) set.addInt(davprop::kHtmlLooseSet, looseSetNumber(ctx, &target.looseSet));
            constexpr std::pair<PropertyKey, std::string_view> kPieces[] = {
                {PropertyKey::Body, davprop::kBody}, {PropertyKey::Frame, davprop::kFrame},
                {PropertyKey::Contents, davprop::kContents}, {PropertyKey::Pages, davprop::kPages},
                {PropertyKey::Frameset, davprop::kFrameset}};
            for (const auto& [key, property] : kPieces)
                if (has(key)) set.add(property, davprop::kFlagValue);
            if (has(PropertyKey::Encoding)) {
                set.add(davprop::kEncodingOffset, value(PropertyKey::EncodingOffset));
                set.add(davprop::kEncoding, davprop::unquoted(value(PropertyKey::Encoding)));
            }
            std::string maxl = value(PropertyKey::Maxl);
            set.add(davprop::kMaximumLength, maxl.empty() ? "8092" : maxl);
            set.add(davprop::kMimeType, davprop::quoted(has(PropertyKey::MimeType) ? std::string(davprop::unquoted(value(PropertyKey::MimeType)))
                                                                         : std::string("text/html")));
            break;
        }
        case ENTRY_PACKAGE: case ENTRY_MDDB: case ENTRY_DMDB: case ENTRY_FDB: case ENTRY_VIEW: case ENTRY_CATALOG:
            break;   // the common properties only
    }
    return 0;
}

// Update modes: a reference name already used in the collection is skipped (HEAD answers it),
// so a stored reference is never written over; every candidate takes the next number.
StatusCode freeReferenceName(DavPublishContext& ctx, DavCollection& collection, std::string* name) {
    constexpr int32_t kLastReference = 4095;
    for (;;) {
        DavRequest r(ctx.http->request(davResourceUrl(collection.url, *name)));
        if (!r) return ctx.http->failure();
        int32_t status = 0;
        if (StatusCode st = r->sendHead(r.r, &status)) return ctx.http->report(r.r, st, "HTTP HEAD", status);
        if (status >= 300 && !collection.names.holds(*name)) return 0;
        if (ctx.zipput->referenceCounter >= kLastReference) {
            std::string shown = pubUrlWithoutUserInfo(collection.url);
            pubJournalMessage(ctx.instance->journal, 4, PUB_E_REFERENCE,
                              {insInt(static_cast<int64_t>(shown.size())), insText(shown.data(), static_cast<int64_t>(shown.size()))});
            return PUB_E_REFERENCE;
        }
        char next[16];
        int n = std::snprintf(next, sizeof next, "qel%03X.ref", static_cast<unsigned>(++ctx.zipput->referenceCounter));
        name->assign(next, static_cast<size_t>(n));
    }
}

// One member of the writer as one resource.
StatusCode putMember(DavPublishContext& ctx, MemberTarget& target, DavMemberStream& stream, PublishEntry* e,
                     const std::string& memberName, const std::string& firstProperty) {
    DavHttp& http = *ctx.http;
    DavCollection& collection = *target.collection;
    // An HTML piece is named by its URL when it has one.
    bool hasUrl = false;
    std::string pieceUrl = davPropertyValue(firstProperty, PropertyKey::Url, &hasUrl);
    std::string name = e->kind == ENTRY_HTML && hasUrl && !pieceUrl.empty() ? std::string(davprop::unquoted(pieceUrl))
                                                                           : std::string(pubLastSegment(memberName));
    Journal* journal = ctx.instance->journal;
    std::string label = entryLabel(e);
    if (e->kind == ENTRY_HTML) label += " (" + memberName + ")";
    StatusCode st = pubCheckSegment(journal, name);
    if (st == 0 && e->kind == ENTRY_REFERENCE && collection.update) st = freeReferenceName(ctx, collection, &name);
    if (st == 0) st = collection.names.take(journal, name, label);
    if (st != 0) {
        stream.abort();
        return st;
    }
    std::string url = davResourceUrl(collection.url, name);
    // A resource being replaced keeps its body until the new one is stored (PUT over it); the
    // properties it had and the new one lacks are removed with the new ones.
    const bool replacing = collection.update && davFindItem(collection.positions, url);
    // A reference name found free is taken only if it still is.
    const bool newName = e->kind == ENTRY_REFERENCE && collection.update;
    if (StatusCode lost = ctx.replace ? ctx.replace->keepAlive() : 0) {
        stream.abort();
        return lost;
    }
    DavRequest r(http.request(url));
    if (r && newName && r->addHeader(r.r, "If-None-Match", 13, "*", 1) != 0) r.reset();
    if (!r) {
        stream.abort();
        return http.failure();
    }
    std::u16string typeBuffer;
    const char16_t* type = contentType(e, typeBuffer);
    int64_t typeUnits = type ? static_cast<int64_t>(std::char_traits<char16_t>::length(type)) : 0;
    int32_t status = 0;
    int64_t size = declaredSize(e);
    if (size > 0) stream.declareSize(size);
    DavDigestProducer body(stream.producer());
    st = r->sendPut(r.r, type, typeUnits, 0, size, 0, 0, &status, &body.base);
    // In this publish's own staging a PUT whose answer was lost is looked up: stored whole, it
    // is as good as answered.
    const bool unanswered = st != 0 ? !statusIs(st, PUB_E_HTTP_BODY) : status >= 500;
    if (unanswered && http.inOwnArea(url) && davStoredAsSent(http, url, body)) {
        st = 0;
        status = 201;
    }
    if (st == 0 && size > 0 && davStored(status)) st = stream.confirmEnd();
    if (st != 0 || !davStored(status)) {
        stream.abort();
        StatusCode writer = stream.finish();
        if (statusIs(st, PUB_E_HTTP_BODY) && writer != 0) return writer;
        if (st == 0 && status == 412 && newName) return davSayUrl(http, PUB_E_DAV_CHANGED, url);
        return st ? http.report(r.r, st, "HTTP PUT", status) : http.refused(r.r, "HTTP PUT", status);
    }
    r.reset();   // the properties go on a request of their own, without the PUT's condition
    std::string property;
    stream.finishMember(&property);
    if (!target.properties) return 0;
    int32_t position = 0;
    if (target.named) {
        position = 0;
    } else if (target.loose && target.sharedPosition >= 0) {
        position = target.sharedPosition;
    } else {
        position = takePosition(ctx, collection, url);
        if (target.loose) target.sharedPosition = position;
    }
    DavPropertySet set;
    st = entryProperties(ctx, e, property, position, target, set);
    if (replacing) set.removeOthers();
    if (st == 0) st = collection.pipe.send(http, url, std::move(set), &collection.pending);
    if (st != 0) stream.abort();
    if (st == 0) collection.typed.insert(webDecodedPath(url));
    return st;
}

}  // namespace

StatusCode davPutEntry(DavPublishContext& ctx, DavCollection& collection, PublishEntry* e) {
    if (e->kind == ENTRY_PACKAGE) {
        std::string name(pubTextView(e->nested.name, e->nested.nameLength));
        if (!name.empty()) {
            Journal* journal = ctx.instance->journal;
            if (StatusCode st = pubCheckSegment(journal, name)) return st;
            if (StatusCode st = collection.names.take(journal, name, entryLabel(e))) return st;
        }
        std::string made;
        StatusCode st = davPublishCollection(ctx, collection.url, name, false, e->nested.package, &made);
        if (st == 0) collection.typed.insert(webDecodedPath(made));
        return st;
    }
    return davPutResources(ctx, collection, e, true);
}

namespace {

StatusCode writeMembers(DavPublishContext& ctx, MemberTarget& target, PublishEntry* e) {
    DavMemberStream::Writer writer = writerFor(e);
    if (!writer) return VX_E_NOT_SUPPORTED;
    DavMemberStream stream;
    StatusCode st = writtenHere(e) ? stream.runHere(ctx.zipput, ctx.request, writer, e)
                                   : stream.start(ctx.zipput, ctx.request, writer, e,
                                                  e->kind == ENTRY_CATALOG ? kAccessMethodCatalog : kAccessMethodCsv);
    if (st != 0) return st;
    for (;;) {
        std::string name, property;
        st = stream.nextMember(&name, &property);
        if (st == VX_S_END_OF_DATA) break;
        if (st != 0) break;
        st = putMember(ctx, target, stream, e, name, property);
        if (st != 0) break;
    }
    if (st == VX_S_END_OF_DATA) st = 0;
    StatusCode writerStatus = stream.finish();
    return st != 0 ? st : writerStatus;
}

// A named HTML set: its own sub-collection, marked with qel:htmlset and carrying the entry's
// common properties; its pieces inside at position 0.
StatusCode putNamedSet(DavPublishContext& ctx, DavCollection& collection, PublishEntry* e, std::string name,
                       bool generated) {
    DavHttp& http = *ctx.http;
    DavCollection sub;
    sub.update = false;
    for (int tries = 0;; ++tries) {
        if (generated) {
            char* text = nullptr;
            int32_t length = 0;
            if (StatusCode st = pubGenerateName(ctx.instance->allocator, &text, &length)) return st;
            name.assign(text, static_cast<size_t>(length));
            ctx.instance->allocator->free(ctx.instance->allocator, text, 9, 0);
        }
        sub.url = davResourceUrl(collection.url, name) + "/";
        DavRequest r(http.request(sub.url));
        if (!r) return http.failure();
        int32_t status = 0;
        StatusCode st = davSendMkcol(http, r.r, sub.url, &status);
        if (st != 0) return http.report(r.r, st, "HTTP MKCOL", status);
        if (davStored(status)) break;
        if (status == 405 && generated && tries < 9) continue;
        if (status == 405 && collection.update && !generated && tries == 0) {
            // Only an HTML set of ours is replaced; a folder of anything else stays as it is.
            DavExisting existing;
            if ((st = davProbe(http, r.r, &existing)) != 0) return st;
            if (!existing.collection || !existing.htmlSet) {
                std::string shown = pubUrlWithoutUserInfo(sub.url);
                pubJournalMessage(ctx.instance->journal, 4, PUB_E_NOT_A_PACKAGE,
                                  {insText(shown.data(), static_cast<int64_t>(shown.size()))});
                return PUB_E_NOT_A_PACKAGE;
            }
            int32_t gone = 0;
            st = r->sendDelete(r.r, 0, 0, &gone);
            if (st != 0) return http.report(r.r, st, "HTTP Delete", gone);
            continue;
        }
        std::string shown = pubUrlWithoutUserInfo(sub.url);
        pubJournalMessage(ctx.instance->journal, 4, PUB_E_HTTP_STATUS_URL,
                          {insInt(static_cast<int64_t>(shown.size())), insText(shown.data(), static_cast<int64_t>(shown.size())),
                           insInt(status)});
        return http.refused(r.r, "HTTP MKCOL", status);
    }
    if (generated && ctx.setNames) (*ctx.setNames)[e] = name;
    int32_t position = takePosition(ctx, collection, sub.url);
    DavPropertySet set;
    StatusCode st = set.common(e->version, position, {}, e->description, e->descriptionLength, e->nameValue,
                               e->nameValueLength, ctx.instance->journal);
    if (st != 0) return st;
    set.add(davprop::kHtmlSet, davprop::kFlagValue);
    {
        DavRequest r(http.request(sub.url));
        if (!r) return http.failure();
        if ((st = davSendProperties(http, r.r, sub.url, set, &collection.pending)) != 0) return st;
    }
    MemberTarget target{&sub};
    target.htmlSet = target.named = true;
    if ((st = writeMembers(ctx, target, e)) == 0) st = sub.pipe.drain();
    if (st == 0) st = davCheckPending(http, sub.url, sub.pending);
    if (st == 0) collection.typed.insert(webDecodedPath(sub.url));
    return st;
}

}  // namespace

StatusCode davPutResources(DavPublishContext& ctx, DavCollection& collection, PublishEntry* e, bool properties) {
    MemberTarget target{&collection};
    target.properties = properties;
    if (e->kind == ENTRY_HTML) {
        std::string name(pubTextView(e->html.setName, e->html.setNameLength));
        if (!name.empty()) {
            // A dot segment would name the package collection or its parent, which an update deletes.
            Journal* journal = ctx.instance->journal;
            if (StatusCode st = pubCheckSegment(journal, name)) return st;
            if (StatusCode st = collection.names.take(journal, name, entryLabel(e))) return st;
        }
        bool generate = name.empty() && e->html.setFolderFlag;
        if (generate && ctx.setNames) {
            if (auto kept = ctx.setNames->find(e); kept != ctx.setNames->end()) {
                name = kept->second;   // generated for an earlier destination
                generate = false;
            }
        }
        if (!name.empty() || generate) return putNamedSet(ctx, collection, e, name, generate);
        target.htmlSet = target.loose = true;
    }
    return writeMembers(ctx, target, e);
}
