// The archive publish driver: opens the archive at the options' location, writes one member per
// entry and the package metadata last, closes and finishes it, and records the results.
#include <cstring>
#include <string_view>
#include "common/fileref_name.h"
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "pkgio/host_file_calls.h"
#include "pkgio/package_format.h"
#include "zipput/zipput_internal.h"

namespace {
constexpr uint32_t kTextFlags = 0x2000;
constexpr uint32_t kArrayFlags = 0x2002;

// A copy of the text from the request's allocator; NUL-terminated copies take one byte more.
StatusCode copyText(HostAllocator* allocator, const char* text, int32_t length, bool nul, char** out) {
    *out = nullptr;
    // An empty text without a NUL needs no block: the result is success with a null pointer. With
    // a NUL it still gets a one-byte block, so the caller receives a real empty string.
    int64_t size = length + (nul ? 1 : 0);
    if (size == 0) return 0;
    auto* block = static_cast<char*>(pubAlloc(allocator, size, kTextFlags));
    if (block == nullptr) return VX_E_NOMEM;
    if (length > 0) std::memcpy(block, text, static_cast<size_t>(length));
    if (nul) block[length] = 0;
    *out = block;
    return 0;
}

// The block size is worked out again from the length and the NUL flag, so both must match what
// copyText was given. The pointer is taken by reference and cleared, which makes a second call
// harmless.
void freeText(HostAllocator* allocator, char*& text, int32_t length, bool nul) {
    if (text != nullptr) pubFree(allocator, text, length + (nul ? 1 : 0), 0);
    text = nullptr;
}

// Gives the part after the last slash: "/data/out/sales.zip" becomes "sales.zip", a path without a
// slash comes back whole, and one ending in a slash gives an empty view. The view points into the
// path's own storage and must not outlive it.
std::string_view fileNamePart(const ArcText& path) {
    std::string_view p(path.data ? path.data : "", static_cast<size_t>(path.length));
    size_t slash = p.find_last_of('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Frees every result field a publish stores in the request and clears them.
void freeRequestResults(PublishRequest* request) {
    HostAllocator* a = request->allocator;
    freeText(a, request->archivePath, request->archivePathLength, false);
    request->archivePathLength = 0;
    freeText(a, request->referencePath, request->referencePathLength, false);
    request->referencePathLength = 0;
    freeText(a, request->transportWord, request->transportWordLength, false);
    request->transportWordLength = 0;
    freeText(a, request->publishedLocation, request->publishedLocationLength, false);
    request->publishedLocationLength = 0;
    // This text was copied with a NUL, unlike the four before it, so one byte more is freed.
    freeText(a, request->locationUrl, request->locationUrlLength, true);
    request->locationUrlLength = 0;
    int32_t count = request->referenceOptionCount;
    // Slots may still be null when a copy failed halfway through setReferenceOptions. No lengths
    // are stored for these texts, so strlen recovers the size, which is why they must be
    // NUL-terminated.
    for (int32_t i = 0; i < count; ++i) {
        if (request->referenceOptionNames && request->referenceOptionNames[i]) {
            char* t = request->referenceOptionNames[i];
            freeText(a, t, static_cast<int32_t>(std::strlen(t)), true);
        }
        if (request->referenceOptionValues && request->referenceOptionValues[i]) {
            char* t = request->referenceOptionValues[i];
            freeText(a, t, static_cast<int32_t>(std::strlen(t)), true);
        }
    }
    if (request->referenceOptionNames) pubFree(a, request->referenceOptionNames, count * int64_t(sizeof(char*)), 0);
    if (request->referenceOptionValues) pubFree(a, request->referenceOptionValues, count * int64_t(sizeof(char*)), 0);
    request->referenceOptionNames = nullptr;
    request->referenceOptionValues = nullptr;
    request->referenceOptionCount = 0;
}

// What one publish works on, passed to its steps and to cleanUpFailure. The two reference fields
// are non-null just while that state or archive still has to be released, so a step that gives one
// up must clear it.
struct PublishRun {
    ZipputInstance* zi;
    PublishRequest* request;
    ZipputOptions* options;
    ArchiveState* state;
    HostSession* session;
    ArchiveState* refState = nullptr;
    ArchiveHandle* refArchive = nullptr;
    std::string fileName;
};

// Fills the request's parallel name and value arrays. NAME is present in every case and the other
// three are added when they have text, so the count runs from 1 to 4. The pairs are views into the
// run, the state and the options until copyText duplicates them, and run.fileName must be set
// before the call.
StatusCode setReferenceOptions(PublishRun& run) {
    PublishRequest* r = run.request;
    ArchiveState* s = run.state;
    const ArcText& password = run.options->givenHttpPassword;
    struct Pair { const char* name; std::string_view value; };
    Pair pairs[4];
    int32_t count = 0;
    pairs[count++] = {"NAME", run.fileName};
    if (s->httpUser.length > 0) pairs[count++] = {"HTTP_USER", {s->httpUser.data, size_t(s->httpUser.length)}};
    // The password travels as it was given (encoded), never as the decoded secret.
    if (password.length > 0) pairs[count++] = {"HTTP_PASSWORD", {password.data, size_t(password.length)}};
    if (s->httpProxyUrl.length > 0)
        pairs[count++] = {"HTTP_PROXY_URL", {s->httpProxyUrl.data, size_t(s->httpProxyUrl.length)}};
    r->referenceOptionNames = static_cast<char**>(pubAlloc(r->allocator, count * int64_t(sizeof(char*)), kArrayFlags));
    r->referenceOptionValues = static_cast<char**>(pubAlloc(r->allocator, count * int64_t(sizeof(char*)), kArrayFlags));
    // One array may have been allocated without the other. Both pointers are cleared and the count
    // is not yet set, so freeRequestResults finds nothing to free here.
    if (r->referenceOptionNames == nullptr || r->referenceOptionValues == nullptr) {
        if (r->referenceOptionNames) pubFree(r->allocator, r->referenceOptionNames, count * int64_t(sizeof(char*)), 0);
        if (r->referenceOptionValues) pubFree(r->allocator, r->referenceOptionValues, count * int64_t(sizeof(char*)), 0);
        r->referenceOptionNames = r->referenceOptionValues = nullptr;
        return VX_E_NOMEM;
    }
    // Zero slots and a count set before the first copy let freeRequestResults release a partly
    // filled set: if the third value fails, the texts already copied are freed and the empty slots
    // skipped.
    std::memset(r->referenceOptionNames, 0, count * sizeof(char*));
    std::memset(r->referenceOptionValues, 0, count * sizeof(char*));
    r->referenceOptionCount = count;
    for (int32_t i = 0; i < count; ++i) {
        StatusCode st = copyText(r->allocator, pairs[i].name, int32_t(std::strlen(pairs[i].name)), true,
                                 &r->referenceOptionNames[i]);
        if (st == 0)
            st = copyText(r->allocator, pairs[i].value.data(), int32_t(pairs[i].value.size()), true,
                          &r->referenceOptionValues[i]);
        if (st == 0 && r->referenceOptionValues[i] == nullptr) st = copyText(r->allocator, "", 0, true, &r->referenceOptionValues[i]);
        if (st != 0) return st;
    }
    return 0;
}

// The small reference archive: package data and the main archive's location.
StatusCode writeReference(PublishRun& run) {
    // Results go into the request as soon as they exist, and nothing is undone here on failure:
    // the caller runs cleanUpFailure, which frees them and drops the reference state or archive
    // still held in the run.
    PublishRequest* r = run.request;
    ArchiveState* s = run.state;
    StatusCode st = copyText(r->allocator, s->physicalPath.data, s->physicalPath.length, false, &r->archivePath);
    if (st != 0) return st;
    r->archivePathLength = s->physicalPath.length;

    run.refState = static_cast<ArchiveState*>(pubAlloc(run.zi->allocator, sizeof(ArchiveState), kArcStateAllocFlags));
    if (run.refState == nullptr) return VX_E_NOMEM;
    // The state starts zeroed and gets no location of its own, just the instance's shared parts,
    // the session and write mode.
    std::memset(run.refState, 0, sizeof(ArchiveState));
    run.refState->block = run.zi->shared;
    run.refState->allocator = run.zi->allocator;
    run.refState->session = run.session;
    run.refState->engine = run.zi->engine;
    run.refState->mode = kArcModeWrite;
    st = arcOpen(run.refState, nullptr);
    if (st != 0) return st;
    ArchiveEngine* engine = run.zi->engine;
    st = engine->setTextEncoding(run.refState->archive, kEncodingUtf8);
    if (st != 0) return st;
    // The archive handle moves to the run and the fileref to the request. Clearing them in the
    // state keeps arcFreeState from releasing what it no longer owns.
    run.refArchive = run.refState->archive;
    run.refState->archive = nullptr;
    std::memcpy(r->referenceFileref, run.refState->fileref, 8);
    std::memset(run.refState->fileref, 0, 8);
    run.refState->filerefAssigned = 0;

    // The true argument selects the by-reference layout, which takes the location kind and URL
    // from the main archive's state, not from the reference's own.
    st = zipputWriteMetaData(engine, run.refArchive, true, s, r, r->package);
    if (st != 0) return st;
    st = engine->closeArchive(run.refArchive);
    // The handle is dropped whether or not the close succeeded, so cleanUpFailure does not discard
    // an archive that has already been through a close.
    run.refArchive = nullptr;
    if (st != 0) return st;
    // The reference archive's physical path (the state knows it; the fileref names the same file).
    st = copyText(r->allocator, run.refState->physicalPath.data, run.refState->physicalPath.length, false,
                  &r->referencePath);
    if (st != 0) return st;
    r->referencePathLength = run.refState->physicalPath.length;
    // The state can go now that its physical path has been copied into the request.
    arcFreeState(run.refState);
    run.refState = nullptr;

    st = copyText(r->allocator, "ARCHIVE", 7, false, &r->transportWord);
    if (st != 0) return st;
    r->transportWordLength = 7;
    // A local archive has no URL to pass on; its location URL in the request is left unset.
    if (s->locationKind != kArcLocationLocal && s->locationUrl.length > 0) {
        st = copyText(r->allocator, s->locationUrl.data, s->locationUrl.length, true, &r->locationUrl);
        if (st != 0) return st;
        r->locationUrlLength = s->locationUrl.length;
    }
    return setReferenceOptions(run);
}

void cleanUpFailure(PublishRun& run) {
    HoldGuard hold;
    PublishRequest* r = run.request;
    ArchiveEngine* engine = run.zi->engine;
    // Must be compared before arcDiscard runs, since that call works on the same state and may
    // change its fileref.
    bool stateOwnsFileref = std::memcmp(run.state->fileref, r->archiveFileref, 8) == 0;
    // Removes only what this publish created: an archive that was there before stays.
    arcDiscard(run.state, r);
    // The archive is discarded rather than closed, because its content may be incomplete.
    if (run.refArchive) engine->discardArchive(run.refArchive);
    run.refArchive = nullptr;
    if (run.refState) arcFreeState(run.refState);
    run.refState = nullptr;
    if (filerefSet(r->archiveFileref)) {
        // The state frees its own fileref; a copy that it no longer holds is deassigned here.
        if (!stateOwnsFileref) pkgFilerefClear(r->archiveFileref, run.session);
    }
    std::memset(r->archiveFileref, 0, 8);
    if (filerefSet(r->referenceFileref)) {
        // The file is deleted through its fileref, so the delete has to come before the fileref is
        // cleared.
        pkgFilerefDelete(r->referenceFileref, run.session);
        pkgFilerefClear(r->referenceFileref, run.session);
    }
    std::memset(r->referenceFileref, 0, 8);
    // Frees the paths, texts and options already stored, so a failed request carries no
    // half-filled results.
    freeRequestResults(r);
}

// Runs one publish from open to hand-over. Each step runs only while the status is 0, so the first
// failure skips the rest and reaches the single cleanUpFailure call. The two entry points below
// share it.
StatusCode publishRequest(ZipputInstance* zi, PublishRequest* request) {
    if (zi == nullptr || request == nullptr) return VX_E_BAD_ARGUMENT;
    // A request of this mode that already has an archive path has been published before, because
    // writeReference stores that path. It succeeds without doing anything, even when there is no
    // option record.
    if (request->mode != 0 && request->archivePathLength != 0) return 0;
    auto* options = static_cast<ZipputOptions*>(request->optionRecord);
    if (options == nullptr) return PUB_E_ARCHIVE_NO_STATE;
    // The state is part of the option record, not a copy, so what the publish learns, such as the
    // location URL, can still be read there afterwards.
    PublishRun run{zi, request, options, &options->state, pkgRootSession(), nullptr, nullptr, {}};
    ArchiveState* s = run.state;
    ArchiveEngine* engine = zi->engine;
    PublishPackage* package = request->package;

    StatusCode st = 0;
    // Mode 0 needs an explicit location; other modes may go on without one.
    if (s->location.length == 0 && request->mode == 0) st = PUB_E_ARCHIVE_NO_STATE;
    if (st == 0) {
        // With this flag set, the archive's fileref is copied to the request below and handed over
        // at the end.
        if (request->mode != 0) s->fullPath = 1;
        s->session = run.session;
        s->engine = engine;
        s->block = zi->shared;
        s->mode = kArcModeWrite;
        st = arcOpen(s, request);
    }
    if (st == 0) {
        // Set before writeReference, which passes it on as the NAME option. The package takes it
        // as its name once the archive is finished.
        run.fileName = std::string(fileNamePart(s->physicalPath));
        request->temporary = s->temporary ? 1 : 0;
        // A UUID in text form has 36 characters with its first hyphen at index 8, so a non-zero
        // byte there shows that one is present. The 36 characters are copied without a NUL.
        if (s->uuid[8] != 0 && package != nullptr) std::memcpy(package->uuid, s->uuid, 36);
        if (s->fullPath) std::memcpy(request->archiveFileref, s->fileref, 8);
        // The reference archive is written and closed before the main archive gets its first
        // entry. If a later step fails, cleanUpFailure deletes the reference file again.
        if (request->mode != 0) st = writeReference(run);
    }
    if (st == 0) st = engine->setTextEncoding(s->archive, kEncodingUtf8);
    if (st == 0 && package != nullptr) {
        ZipputWriteContext ctx{zi, request, s, engine, run.session};
        // Entries are written in list order, and the loop stops at the first one that fails.
        for (PublishEntry* e = package->firstEntry; e != nullptr && st == 0; e = e->next)
            st = zipputWriteEntry(ctx, s->archive, e);
    }
    if (st == 0) st = zipputWriteMetaData(engine, s->archive, false, s, request, package);
    if (st == 0) {
        ArchiveHandle* archive = s->archive;
        // The state gives up the handle before the close, so a failed close does not leave it
        // there for arcDiscard to find.
        s->archive = nullptr;
        st = engine->closeArchive(archive);   // a failed close leaves the earlier file as it was
        // Set after a successful close, so arcFinish and any later cleanup can tell that the local
        // file is complete.
        if (st == 0) s->wroteLocal = 1;
    }
    if (st == 0) st = arcFinish(s, request);
    if (st == 0 && !run.fileName.empty() && package != nullptr) {
        // The old name is freed with its recorded length, which counts no NUL. Pointer and length
        // are then cleared, so a failed copy leaves the package with no name rather than a
        // dangling one.
        if (package->name) pubFree(request->allocator, package->name, package->nameLength, 0);
        package->name = nullptr;
        package->nameLength = 0;
        st = copyText(request->allocator, run.fileName.data(), int32_t(run.fileName.size()), false, &package->name);
        if (st == 0) package->nameLength = int32_t(run.fileName.size());
    }
    if (st == 0 && request->mode != 0) {
        // The registered URL wins when there is one; otherwise the location URL is reported. With
        // neither, the field stays unset and the publish still succeeds.
        const ArcText& where = s->registeredUrl.length > 0 ? s->registeredUrl : s->locationUrl;
        if (where.length > 0) {
            st = copyText(request->allocator, where.data, where.length, false, &request->publishedLocation);
            if (st == 0) request->publishedLocationLength = where.length;
        }
    }
    if (st != 0) cleanUpFailure(run);
    // Hand-over: freeing the state leaves the archive's fileref to the request.
    if (st == 0 && s->fullPath && filerefSet(request->archiveFileref) &&
        std::memcmp(s->fileref, request->archiveFileref, 8) == 0) {
        std::memset(s->fileref, 0, 8);
        s->filerefAssigned = 0;
    }
    return st;
}

}  // namespace

// Picks the writer by the entry's kind. The last argument of pkgWriteFile tells text (1) from
// binary (0), and the four library member kinds share one writer. An unlisted kind returns an
// error, which ends the whole publish instead of skipping the entry.
StatusCode zipputWriteEntry(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry) {
    switch (entryKindOf(entry->kind)) {
    case ENTRY_PACKAGE: return zipputWriteNestedPackage(ctx, archive, entry);
    case ENTRY_HTML: return pkgWriteHtmlSet(ctx, archive, entry);
    case ENTRY_DATASET: return pkgWriteDataSet(ctx, archive, entry);
    case ENTRY_TEXT_FILE: return pkgWriteFile(ctx, archive, entry, nullptr, 0, 1);
    case ENTRY_BINARY_FILE: return pkgWriteFile(ctx, archive, entry, nullptr, 0, 0);
    case ENTRY_MDDB:
    case ENTRY_DMDB:
    case ENTRY_FDB:
    case ENTRY_VIEW: return pkgWriteLibraryMember(ctx, archive, entry);
    case ENTRY_REFERENCE: return pkgWriteReference(ctx, archive, entry);
    case ENTRY_CATALOG: return pkgWriteCatalog(ctx, archive, entry);
    case ENTRY_VIEWER: return pkgWriteViewer(ctx, archive, entry);
    }
    return VX_E_NOT_SUPPORTED;
}

StatusCode zipputPublish(void* instance, PublishRequest* request) {
    return publishRequest(static_cast<ZipputInstance*>(instance), request);
}

// Publishes, then returns a NUL-terminated copy of the location URL. The block comes from the
// request's allocator and takes length + 1 bytes, while the reported length leaves out the NUL. An
// empty URL gives an empty string and length 0.
StatusCode zipputPublishReturnLocation(void* instance, PublishRequest* request, char** text, int32_t* length) {
    if (text) *text = nullptr;
    if (length) *length = 0;
    StatusCode st = publishRequest(static_cast<ZipputInstance*>(instance), request);
    if (st != 0) return st;
    auto* options = static_cast<ZipputOptions*>(request->optionRecord);
    // Still possible after a success: a request that was already published returns 0 before its
    // option record is looked at.
    if (options == nullptr) return VX_E_NOT_SUPPORTED;
    const ArcText& url = options->state.locationUrl;
    char* copy = nullptr;
    st = copyText(request->allocator, url.data, url.length, true, &copy);
    // The archive has been published by now; a failed copy reports its error but does not undo
    // that, and the outputs stay null and 0.
    if (st != 0) return st;
    if (text) *text = copy;
    if (length) *length = url.length;
    return 0;
}
