// Opening an archive at a location: temporary package files, plain paths, the "fileref:" form
// and file URLs here; FTP, HTTP(S) and metadata-server locations through the remote hooks.
#include "archive/arc_internal.h"
#include "archive/archive_remote.h"
#include "common/archive_place.h"
#include "common/generated_names.h"
#include "common/web_url.h"
#include "common/services/data_types.h"

using namespace arcimpl;

namespace {

constexpr char kTempLocation[] = "TEMPFILE";
constexpr char kFilerefPrefix[] = "fileref:";
constexpr char kDiskEngine[9] = "DISK    ";

// The prefix alone does not count: "fileref:" has 8 characters and is refused, "fileref:ABC" has
// 11 and is accepted.
bool isFilerefForm(const ArcText& location) {
    return location.length > 8 && arcEqualNoCase(location.data, 8, kFilerefPrefix, 8);
}

// A fresh name from the state's allocator as a state text.
StatusCode generateName(ArchiveState* s, ArcText* out) {
    char* name = nullptr;
    int32_t length = 0;
    // The new name is fetched before the old text is freed, so a failure leaves *out as it was.
    if (StatusCode st = pubGenerateName(s->allocator, &name, &length)) return st;
    arcFreeText(s->allocator, out);
    *out = ArcText{name, length, 9};
    return 0;
}

StatusCode buildPath(const char* name, int32_t nameLength, const char* dir, int32_t dirLength, ArchiveState* s,
                     ArcText* out) {
    char buffer[kPathCapacity];
    int32_t length = 0;
    // The path is built in a local buffer first, so *out is replaced only after the host has
    // accepted the name and directory.
    StatusCode st = vxPathBuild(buffer, kPathCapacity, &length, name, nameLength, kPackageMemberType, dir, dirLength);
    if (st) return st;
    return arcSetText(s->allocator, out, buffer, length);
}

// Asks the host which file s->fileref stands for, so the fileref must already be set in the state.
StatusCode filerefPath(ArchiveState* s, ArcText* out) {
    FileInfoText info{};
    StatusCode st = vxFileInfoGet(nullptr, s->fileref, s->session, kFileInfoPath, 0, &info);
    if (st) return st;
    return arcSetText(s->allocator, out, info.text, info.length);
}

// Assigns a fileref whose file the host removes when the fileref goes.
StatusCode assignTemporary(char* fileref, HostSession* session, const char* path, int32_t length) {
    FileOptionList* options = nullptr;
    // 8 is the length of "TEMPFILE" without its NUL. The option list is freed on success and on
    // failure, after the assignment has used it.
    StatusCode st = arcParseFileOptions(session, kTempFileOptions, 8, &options);
    if (!st) st = vxFilerefAssign(fileref, kDiskEngine, path, length, options);
    vxFileOptionsFree(options);
    return st;
}

// A fileref the library assigned is cleared at the host; one the user named is merely forgotten by
// the state. Both fields are reset together so that no later clean-up acts on an old name.
void clearFileref(ArchiveState* s) {
    if (s->filerefAssigned && filerefSet(s->fileref)) vxFilerefClear(s->fileref, s->session);
    std::memset(s->fileref, 0, sizeof s->fileref);
    s->filerefAssigned = 0;
}

}  // namespace

// Builds a path in the work directory, assigns a temporary fileref to it and, for a generated
// name, probes whether the file is already there. A taken name is dropped and the loop starts
// again with a new one. On success fileName, workPath, fileref and physicalPath are all set.
StatusCode arcCreateTempArchive(ArchiveState* s) {
    bool nameGiven = textSet(s->name);
    char workDir[kPathCapacity];
    int32_t workDirLength = 0;
    if (StatusCode st = vxWorkDirGet(workDir, kPathCapacity, &workDirLength)) return st;
    for (int attempt = 0;; ++attempt) {
        // Attempts 0 to 999 each try one name; after that the search gives up instead of looping
        // forever.
        if (attempt == 1000) return VX_E_EXISTS;
        StatusCode st = nameGiven ? arcSetText(s->allocator, &s->fileName, s->name.data, s->name.length)
                                  : generateName(s, &s->fileName);
        if (!st) st = buildPath(s->fileName.data, s->fileName.length, workDir, workDirLength, s, &s->workPath);
        if (!st) {
            // A temporary package file: a file of that name in the work directory, removed with
            // its fileref (the TEMP engine would choose a name of its own).
            std::memcpy(s->fileref, kBlank8, 8);
            // The fileref goes in blank, and the assignment fills in the name. On failure the
            // field is zeroed, so filerefSet does not take the blanks or a partial name for a real
            // fileref.
            st = assignTemporary(s->fileref, s->session, s->workPath.data, s->workPath.length);
            if (st)
                std::memset(s->fileref, 0, sizeof s->fileref);
            else
                s->filerefAssigned = 1;
        }
        if (st) return st;
        // A given name is accepted without a probe. For a generated one, a nonzero probe result
        // means no file was found, so the name is free. The final path is read back from the host
        // rather than copied from workPath.
        if (nameGiven || vxFilerefProbe(s->fileref, s->session) != 0)
            return filerefPath(s, &s->physicalPath);
        // The generated name is taken already: never reuse it.
        HoldGuard hold;
        clearFileref(s);
        arcFreeText(s->allocator, &s->fileName);
        arcFreeText(s->allocator, &s->workPath);
    }
}

// Works out physicalPath for a local location without opening anything. A fileref form takes the
// path behind the fileref. Otherwise a write treats the location as a directory and adds a given
// or generated name, while read and delete take it as a directory when a name is set and as the
// full archive path when none is.
StatusCode arcOpenPathLocation(ArchiveState* s) {
    HostAllocator* a = s->allocator;
    bool filerefForm = isFilerefForm(s->location);
    if (filerefForm) {
        std::memcpy(s->fileref, kBlank8, 8);
        // The name is padded with blanks to 8 bytes: "fileref:ABC" has length 11, so n is 3 and
        // five blanks follow.
        int32_t n = std::min(8, s->location.length - 8);
        std::memcpy(s->fileref, s->location.data + 8, static_cast<size_t>(n));
        // Marks the fileref as the user's own; the clean-up code checks this flag before it clears
        // a fileref the library assigned.
        s->filerefAssigned = 0;
    }
    if (s->mode == kArcModeWrite && filerefForm) {
        if (StatusCode st = filerefPath(s, &s->physicalPath)) return st;
    } else if (s->mode == kArcModeWrite) {
        // The location names a directory.
        if (textSet(s->name)) {
            if (StatusCode st = arcSetText(a, &s->fileName, s->name.data, s->name.length)) return st;
        } else {
            if (StatusCode st = generateName(s, &s->fileName)) return st;
            HostDir* dir = nullptr;
            // A result of 0 from vxDirMemberExists means the name is taken, so another is
            // generated. The directory handle must be closed on the error return inside the loop
            // as well as after it.
            if (vxDirOpen(&dir, s->location.data, s->location.length) == 0 && dir) {
                for (int tries = 0;
                     tries < 1000 && vxDirMemberExists(dir, s->fileName.data, s->fileName.length, kPackageMemberType) == 0;
                     ++tries) {
                    if (StatusCode st = generateName(s, &s->fileName)) {
                        vxDirClose(dir);
                        return st;
                    }
                }
                vxDirClose(dir);
            }
            // Issued for generated names only, since the user has no other way to know what the
            // file is called.
            vxMessageIssue(PUB_N_GENERATED_NAME, {insText(s->fileName.data, s->fileName.length)});
        }
        if (StatusCode st = buildPath(s->fileName.data, s->fileName.length, s->location.data, s->location.length, s,
                                      &s->physicalPath))
            return st;
    } else {
        if (filerefForm) {
            // Read and delete through a fileref: the file behind it.
            if (StatusCode st = filerefPath(s, &s->physicalPath)) return st;
            return 0;
        }
        if (textSet(s->name)) {
            if (StatusCode st = arcSetText(a, &s->fileName, s->name.data, s->name.length)) return st;
            if (StatusCode st = buildPath(s->fileName.data, s->fileName.length, s->location.data, s->location.length,
                                          s, &s->physicalPath))
                return st;
        } else {
            char name[kPathCapacity], dir[kPathCapacity];
            int32_t nameLength = 0, dirLength = 0;
            StatusCode st = vxPathSplit(s->location.data, s->location.length, name, kPathCapacity, &nameLength, dir,
                                        kPathCapacity, &dirLength);
            if (st) return st;
            // buildPath takes the member type separately, so the extension is cut here:
            // "sales.qpk" goes from 9 characters to 5. The test for more than 4 keeps a name that
            // is just ".qpk" from becoming empty.
            if (nameLength > 4 && arcEqualNoCase(name + nameLength - 4, 4, ".qpk", 4)) nameLength -= 4;
            if ((st = arcSetText(a, &s->fileName, name, nameLength))) return st;
            if ((st = buildPath(name, nameLength, dir, dirLength, s, &s->physicalPath))) return st;
        }
    }
    // Only a write records where the archive ends up. For a file URL, arcOpenFileUri afterwards
    // replaces this plain path with a URL.
    if (s->mode == kArcModeWrite) {
        s->locationKind = kArcLocationLocal;
        return arcSetText(a, &s->locationUrl, s->physicalPath.data, s->physicalPath.length);
    }
    return 0;
}

// Reduces a file URL to its path and lets arcOpenPathLocation do the rest. The host is checked
// first, so a URL that names another machine fails before the state's location is changed.
StatusCode arcOpenFileUri(ArchiveState* s) {
    if (StatusCode st = arcUriHostIsLocal(s, s->locationUri)) return st;
    ArcText path{};
    if (StatusCode st = arcUriPath(s, s->locationUri, &path)) return st;
    arcFreeText(s->allocator, &s->location);
    // The state takes over the block that arcUriPath returned, so path must not be freed here.
    // From now on location holds the path and no longer the URL.
    s->location = path;
    if (StatusCode st = arcOpenPathLocation(s)) return st;
    if (s->mode != kArcModeWrite) return 0;
    // The URL is built from the final physicalPath, which includes the file name added while
    // resolving the directory.
    ArcText url{};
    if (StatusCode st = arcUriFileUrl(s, s->locationUri, s->physicalPath.data, s->physicalPath.length, &url)) return st;
    arcFreeText(s->allocator, &s->locationUrl);
    s->locationUrl = url;
    return 0;
}

namespace {

// A location of a scheme no archive is read through, named by its scheme.
StatusCode badScheme(ArchiveState* s) {
    const char* colon = static_cast<const char*>(std::memchr(s->location.data, ':', static_cast<size_t>(s->location.length)));
    int32_t at = colon ? static_cast<int32_t>(colon - s->location.data) : s->location.length;
    if (StatusCode msg = vxMsgArgsSet({insInt(at), insText(s->location.data, at)})) return msg;
    return PUB_E_BAD_URL_SCHEME;
}

// A URL the location's place names: parsed by the host's URI extension (one it cannot parse is
// no URL), then opened as its place says; without the extension every location is a path.
StatusCode openUrlLocation(ArchiveState* s, ArchivePlace place) {
    int32_t kind = 0;
    if (StatusCode st = arcUriParse(s->block, s->location.data, s->location.length, &s->locationUri, &kind)) return st;
    // Must come before the null test below, which would otherwise turn every location into a parse
    // error when the extension is absent.
    if (!s->block || !s->block->uri) return arcOpenPathLocation(s);
    if (!s->locationUri) return VX_E_URI_PARSE;
    switch (place) {
    case ArchivePlace::fileUrl: return arcOpenFileUri(s);
    case ArchivePlace::ftp: return arcOpenFtpLocation(s);
    case ArchivePlace::http: return arcOpenHttpLocation(s);
    case ArchivePlace::metadata:
        // Set before the call so that arcFinish takes the metadata branch even when opening fails
        // partway.
        s->metadata = 1;
        return arcOpenMetadataLocation(s);
    case ArchivePlace::temporary:
    case ArchivePlace::fileref:
    case ArchivePlace::localPath:
    case ArchivePlace::otherScheme: break;
    }
    return badScheme(s);
}

}  // namespace

// Resolves the location to physicalPath and perhaps a fileref, then hands both to the engine,
// which stores the open archive in s->archive. An empty location or "TEMPFILE" in any case creates
// a temporary archive; everything else is sorted by its place. The engine and allocator must be
// set beforehand.
StatusCode arcOpen(ArchiveState* s, void* publishRequest) {
    if (!s || !s->engine || !s->allocator) return VX_E_BAD_ARGUMENT;
    s->publishRequest = publishRequest;
    ArchiveOpenOptions options{};
    if (!textSet(s->location) || arcEqualNoCase(s->location.data, s->location.length, kTempLocation, 8)) {
        if (StatusCode st = arcCreateTempArchive(s)) return st;
        s->temporary = 1;
        s->locationKind = kArcLocationLocal;
        if (StatusCode st = arcSetText(s->allocator, &s->locationUrl, s->physicalPath.data, s->physicalPath.length))
            return st;
        options.mode = kArchiveOpenCreate;
    } else {
        StatusCode st = 0;
        const ArchivePlace place =
            pubDescribeArchiveLocation(std::string_view(s->location.data, static_cast<size_t>(s->location.length))).place;
        if (place == ArchivePlace::fileref || place == ArchivePlace::localPath) st = arcOpenPathLocation(s);
        else if (place == ArchivePlace::otherScheme) st = badScheme(s);
        else st = openUrlLocation(s, place);
        if (st) return st;
        // Delete mode needs just the location; the archive itself is removed later by arcFinish.
        if (s->mode == kArcModeDelete) return 0;
        if (s->mode == kArcModeWrite) {
            options.mode = kArchiveOpenCreate;
            // With the full-path option a fileref is assigned to the target file, unless the
            // location already supplied one. No TEMPFILE option is passed, unlike for a temporary
            // archive.
            if (!filerefSet(s->fileref) && s->fullPath) {
                std::memcpy(s->fileref, kBlank8, 8);
                st = vxFilerefAssign(s->fileref, kBlank8, s->physicalPath.data, s->physicalPath.length, nullptr);
                if (st) {
                    // Zeroed so that later clean-up does not take the blank field for an assigned
                    // fileref.
                    std::memset(s->fileref, 0, sizeof s->fileref);
                    return st;
                }
                s->filerefAssigned = 1;
            }
        } else {
            options.mode = kArchiveOpenRead;
        }
    }
    StatusCode st = s->engine->openArchive(s->engine, s->physicalPath.data, s->physicalPath.length, s->fileref,
                                           s->session, &options, &s->archive);
    if (statusIs(st, ARC_E_BAD_ARCHIVE) && s->locationUri) {
        // Fetched into a temporary file: the user knows the URL.
        std::string shown = pubUrlWithoutUserInfo(std::string_view(s->location.data, static_cast<size_t>(s->location.length)));
        auto n = static_cast<int64_t>(shown.size());
        if (StatusCode msg = vxMsgArgsSet({insInt(n), insText(shown.data(), n)})) return msg;
        return PUB_E_REMOTE_NOT_ARCHIVE;
    }
    return st;
}

StatusCode arcOpenTempPackageFile(char* fileref, HostFile** file, HostSession* session, const char* path,
                                  int32_t pathLength, int32_t temporary, int32_t read) {
    if (!fileref || !file) return VX_E_BAD_ARGUMENT;
    *file = nullptr;
    // Kept so that a failure can hand the caller's fileref back exactly as it came in.
    char original[8];
    std::memcpy(original, fileref, 8);
    bool assigned = false;
    char* generated = nullptr;
    int32_t generatedLength = 0;
    StatusCode st = 0;
    char built[kPathCapacity];
    if (!filerefSet(fileref)) {
        if (!path || pathLength <= 0) {
            char workDir[kPathCapacity];
            int32_t workDirLength = 0, builtLength = 0;
            // With neither a fileref nor a path, the file gets a generated name in the work
            // directory. The name block comes from the buffer allocator and is freed at the end
            // whether or not the open succeeds.
            st = pubGenerateName(qelControl()->bufferAllocator, &generated, &generatedLength);
            if (!st) st = vxWorkDirGet(workDir, kPathCapacity, &workDirLength);
            if (!st)
                st = vxPathBuild(built, kPathCapacity, &builtLength, generated, generatedLength, kPackageMemberType,
                                 workDir, workDirLength);
            path = built;
            pathLength = builtLength;
        }
        if (!st) {
            // The assignment works on a local copy, so the caller's fileref changes only once it
            // has succeeded. The assigned flag then tells the clean-up that this call owns the
            // fileref.
            char name[8];
            std::memcpy(name, kBlank8, 8);
            st = temporary ? assignTemporary(name, session, path, pathLength)
                           : vxFilerefAssign(name, kDiskEngine, path, pathLength, nullptr);
            if (!st) {
                std::memcpy(fileref, name, 8);
                assigned = true;
            }
        }
    }
    if (!st) {
        FileOpenBlock block{};
        block.mode = read ? 0x9021 : 0x9022;
        block.dataForm = 0x442;
        st = vxFileOpen(file, fileref, session, &block);
        if (!st && *file) {
            void* hook = nullptr;
            // When a hook is registered under this process-wide name, it is told the file, its
            // path and the open mode. A missing hook or a failed path lookup does not make the
            // open fail.
            if (vxNameGet(nullptr, kNameScopeProcess, "_JOBSPLIT_EXIO", 14, &hook, 0) == 0 && hook) {
                FileInfoText info{};
                if (vxFileInfoGet(*file, fileref, session, kFileInfoPath, 0, &info) == 0) {
                    using ExioHook = void (*)(HostFile*, const char*, int32_t, int32_t);
                    reinterpret_cast<ExioHook>(hook)(*file, info.text, info.length, block.mode);
                }
            }
        }
    }
    if (st) {
        HoldGuard hold;
        // The file is closed before its fileref is cleared. A fileref the caller passed in stays
        // assigned, since it was not made here.
        if (*file) vxFileClose(*file);
        *file = nullptr;
        if (assigned) vxFilerefClear(fileref, session);
        std::memcpy(fileref, original, 8);
    }
    if (generated) qelControl()->bufferAllocator->free(qelControl()->bufferAllocator, generated, 9, 0);
    return st;
}
