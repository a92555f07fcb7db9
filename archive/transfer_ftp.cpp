// Archives at FTP locations, through the host's FTP fileref engine: downloaded into a local
// temporary archive before it is read, uploaded after it is written, deleted with a server
// command. Logins of an authentication domain are probed with a directory listing.
#include "archive/transfer_common.h"
#include "common/services/retrieve_types.h"

using namespace arcimpl;
using namespace arcnet;

namespace {

// A single-quoted option value; a quote inside it is doubled.
void quoted(std::string& text, std::string_view value) {
    text += '\'';
    for (char c : value) {
        // The value it's becomes 'it''s', so a quote in a password or path does not end the option
        // early.
        if (c == '\'') text += '\'';
        text += c;
    }
    text += '\'';
}

// Adds the options that the login probe and the real transfer share. The login is read from the
// state at the time of the call, so a login to be tried must already have been moved there.
void appendTail(ArchiveState* s, std::string& text, const std::string& path) {
    Uri* target = s->targetUri;
    if (target && target->port > 0) {
        char field[16];
        // Port 21 comes out as eight blanks and "21". A positive 32-bit number has at most ten
        // digits, so with the terminator 11 of the 16 bytes are used.
        std::snprintf(field, sizeof field, "%10d", target->port);
        text += " PORT=";
        text += field;
    }
    if (s->debug) text += " DEBUG";
    if (textSet(s->ftpPassword)) {
        text += " PASS=";
        quoted(text, view(s->ftpPassword));
    }
    if (textSet(s->ftpUser)) {
        text += " USER=";
        quoted(text, view(s->ftpUser));
    }
    if (s->mode == kArcModeDelete) {
        // The command carries the whole path, which is why assignTransfer gives no CD option and
        // an empty file name in delete mode.
        text += " RCMD=";
        quoted(text, "DELE " + path);
    }
}

// The option text parsed into an option list, as the fileref engine receives it.
StatusCode parseOptions(ArchiveState* s, const char* fileref, const std::string& text, FileOptionList** out) {
    HostSession* session = s->session;
    StatusCode st = arcScanFileOptions(session, text.data(), static_cast<int32_t>(text.size()),
                                       [&](HostScanner* scanner, int32_t* used, FileOptionList** list) {
                                           return vxExtFileOptionsParse(fileref, session, kFtpEngine, 1, scanner,
                                                                        used, list);
                                       },
                                       out);
    // An option text the parser rejects is reported as an FTP failure, not as a wrong argument
    // from the caller.
    return statusIs(st, VX_E_BAD_ARGUMENT) ? PUB_E_FTP : st;
}

// An FTP fileref assigned with its options; deassigned and freed at the end of the scope.
struct FtpFileref {
    ArchiveState* s;
    // Set back to eight blanks before each assignment; the opens and the directory listing use
    // what it holds afterwards.
    char name[8];
    bool assigned = false;
    FileOptionList* options = nullptr;
    explicit FtpFileref(ArchiveState* state) : s(state) { std::memcpy(name, kBlank8, 8); }
    StatusCode assign(const std::string& text, const std::string& path) {
        // Dropping the previous assignment first lets one object serve every login probe and then
        // the transfer.
        release();
        if (StatusCode st = parseOptions(s, name, text, &options)) return st;
        StatusCode st = vxExtFilerefAssign(name, s->session, kFtpEngine, path.data(), static_cast<int32_t>(path.size()),
                                           options);
        // Set only on success, so that release does not clear a fileref that was never assigned.
        assigned = st == 0;
        // The engine keeps what it needs at assignment; the list (with the password) goes now.
        vxFileOptionsFree(options);
        options = nullptr;
        return st;
    }
    void release() {
        if (assigned) vxExtFilerefClear(name, s->session);
        assigned = false;
        // Only a list left behind by a failed parse can still be here, as assign frees the list
        // itself once it has tried the assignment.
        if (options) vxFileOptionsFree(options);
        options = nullptr;
        std::memcpy(name, kBlank8, 8);
    }
    ~FtpFileref() { release(); }
};

// Tries the login now in the state by opening the directory and reading one member. Failures are
// not journalled, because a refused login only means that the next one is tried.
bool loginWorks(ArchiveState* s, FtpFileref& ref, const std::string& host, const std::string& dir) {
    std::string text = "HOST=";
    quoted(text, host);
    text += " RECFM=V DIR";
    appendTail(s, text, "");
    StatusCode st = ref.assign(text, dir);
    pubWipe(text);
    bool works = false;
    if (!st) {
        HostDir* listing = nullptr;
        if (vxExtDirOpen(&listing, ref.name, s->session) == 0 && listing) {
            char member[kPathCapacity];
            int32_t length = 0;
            StatusCode rd = vxExtDirRead(listing, member, sizeof member, &length);
            // An empty directory proves the login as well: its first read gives the end of the
            // list.
            works = rd == 0 || statusIs(rd, VX_S_END_OF_LIST);
            vxExtDirClose(listing);
        }
    }
    ref.release();
    return works;
}

}  // namespace

namespace {

// Splits the target path, probes domain logins and assigns the transfer fileref.
StatusCode assignTransfer(ArchiveState* s, FtpFileref& ref) {
    Uri* target = s->targetUri;
    if (!target) return VX_E_BAD_ARGUMENT;
    std::string path, host;
    // Unescaping can bring out control characters: "%0D%0A" in the URL becomes a real line break
    // here. The check below therefore has to look at the converted texts, not at the URL.
    if (StatusCode st = uriPart(s, target, target->path, ";", path)) return st;
    if (StatusCode st = uriPart(s, target, target->host, nullptr, host)) return st;
    // A line break or NUL would end the command the server is sent: refuse it before any.
    if (hasLineBreakOrNul(path) || hasLineBreakOrNul(host) || path.empty() || path.back() == '/') {
        // Shows the path only up to its first line break or NUL; a path refused for another reason
        // is shown whole.
        std::string shown = path.substr(0, path.find_first_of(std::string_view("\r\n\0", 3)));
        return journalled(s, PUB_E_FTP, {insText(shown.data(), static_cast<int64_t>(shown.size()))});
    }
    std::string dir, name = path;
    size_t slash = path.rfind('/');
    // "pub/x/a.qpk" splits into directory "pub/x" and name "a.qpk". For "/a.qpk" the slash is at
    // 0, so the directory stays empty and the name keeps its slash.
    if (slash != std::string::npos && slash > 0) {
        dir = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    // Domain logins are a fallback: a user or password already set switches the probing off. The
    // first login that works stays in the state for the options built below.
    if (!textSet(s->ftpUser) && !textSet(s->ftpPassword) && s->loginCount > 0) {
        bool found = false;
        for (int32_t i = 0; i < s->loginCount && !found; ++i) {
            if (StatusCode st = takeLogin(s, i, &s->ftpUser, &s->ftpPassword)) return st;
            found = loginWorks(s, ref, host, dir);
            if (!found) {
                // Without this the last refused login would go out with the transfer. When none
                // works, the transfer is assigned with no login and the server decides.
                arcFreeText(s->allocator, &s->ftpUser);
                arcFreeText(s->allocator, &s->ftpPassword, true);
            }
        }
    }
    std::string text = "HOST=";
    quoted(text, host);
    text += " RECFM=S NONBYTE";
    if (s->mode != kArcModeDelete && !dir.empty()) {
        text += " CD=";
        quoted(text, dir);
    }
    appendTail(s, text, path);
    StatusCode st = ref.assign(text, s->mode == kArcModeDelete ? std::string() : name);
    // The text holds the password, so it is wiped before the status is looked at, on success and
    // failure alike.
    pubWipe(text);
    return st ? journalled(s, st) : 0;
}

FileOpenBlock binaryBlock(int32_t mode, int32_t recordLength) {
    FileOpenBlock b{};
    b.mode = mode;
    b.dataForm = kFileFormBinary;
    b.recordLength = recordLength;
    b.recordForm = kFileRecordBinary;
    return b;
}

// Gives the buffer size and the copy step, which must be positive; a failed query or a length of 0
// falls back to kDefaultChunk.
int32_t recordLengthOf(ArchiveState* s, HostFile* file) {
    int32_t n = 0;
    if (vxFileInfoGet(file, nullptr, s->session, kFileInfoRecordLength, 0, &n) || n <= 0) n = kDefaultChunk;
    return n;
}

// Ties the copy buffer to its scope. The constructor cannot report a failed allocation, so users
// test data before they copy.
struct Buffer {
    ArchiveState* s;
    char* data = nullptr;
    int32_t size = 0;
    Buffer(ArchiveState* state, int32_t n) : s(state), data(static_cast<char*>(state->allocator->alloc(state->allocator, n, 0))), size(n) {}
    ~Buffer() {
        if (data) s->allocator->free(s->allocator, data, size, 0);
    }
};

}  // namespace

// Sets the target URL for the mode at hand. Reading also downloads the archive here, while writing
// only prepares the temporary archive and the published URL and leaves the transfer to
// arcFinishFtp. Deleting needs no local file.
StatusCode arcOpenFtpLocation(ArchiveState* s) {
    Uri* uri = s->locationUri;
    if (!uri) return VX_E_BAD_ARGUMENT;
    s->locationKind = kArcLocationFtp;
    if (s->mode == kArcModeWrite || s->mode == kArcModeRead)
        if (StatusCode st = arcCreateTempArchive(s)) return st;
    if (s->mode == kArcModeWrite) {
        if (StatusCode st = buildTarget(s, ";", true, &s->targetUri)) return st;
        // The published location, built from parts: it never carries user information.
        std::string url;
        if (StatusCode st = uriText(s, s->targetUri, url)) return st;
        return arcSetText(s->allocator, &s->locationUrl, url.data(), static_cast<int32_t>(url.size()));
    }
    HostFile* local = nullptr;
    if (s->mode == kArcModeRead) {
        if (StatusCode st = arcOpenTempPackageFile(s->fileref, &local, s->session, s->physicalPath.data,
                                                   s->physicalPath.length, 1, 0))
            return st;
    }
    std::string path;
    StatusCode st = uriPart(s, uri, uri->path, ";", path);
    if (!st && endsWithQpk(path)) {
        // The target takes over the location's Uri, and the old pointer is cleared so that the two
        // do not own the same object.
        s->targetUri = uri;
        s->locationUri = nullptr;
    } else if (!st) {
        // A location "/pub/arc" becomes "/pub/arc.qpk". The old Uri is released only once the new
        // one exists, so a failure leaves the location in place.
        st = buildTarget(s, ";", false, &s->targetUri);
        if (!st) {
            arcUriRelease(s->locationUri);
            s->locationUri = nullptr;
        }
    }
    // Delete mode ends here with its target set; a read that failed closes the local file before
    // removing it.
    if (st || s->mode != kArcModeRead) {
        if (local) vxFileClose(local);
        if (st && s->mode == kArcModeRead) removeLocalCopy(s);
        return st;
    }

    int32_t recordLength = recordLengthOf(s, local);
    {
        // The inner scope clears the fileref and frees the buffer before the local file is closed
        // and perhaps removed.
        FtpFileref ref(s);
        HostFile* remote = nullptr;
        Buffer buffer(s, recordLength);
        st = buffer.data ? assignTransfer(s, ref) : VX_E_NOMEM;
        if (!st) {
            FileOpenBlock block = binaryBlock(kFileOpenRead, recordLength);
            st = vxExtFileOpen(&remote, ref.name, s->session, &block);
            if (st) st = journalled(s, st);
        }
        while (!st) {
            int32_t n = 0;
            StatusCode rd = remote->read(remote, buffer.data, recordLength, &n);
            if (rd && !statusIs(rd, VX_S_END_OF_DATA)) {
                st = journalled(s, rd);
                break;
            }
            // The read that reports the end may still carry bytes, so they are written before the
            // end is tested. With a buffer of 8092 filled each time, 20000 bytes arrive as 8092,
            // 8092 and 3816.
            if (n > 0) st = vxFileWrite(local, buffer.data, n);
            if (statusIs(rd, VX_S_END_OF_DATA) || (n == 0 && !st)) break;
        }
        if (remote) vxExtFileClose(remote);
    }
    StatusCode closed = vxFileClose(local);
    // The close counts too, as written data can still fail there, but an earlier failure is the
    // one kept.
    if (!st) st = closed;
    if (st) removeLocalCopy(s);   // nothing half-downloaded stays behind
    return st;
}

StatusCode arcFinishFtp(ArchiveState* s) {
    // In this case nothing is sent: the archive is closed and the local copy removed, and the
    // result is 0.
    if (s->modeBeforeCleanup == kArcModeWrite) {
        closeArchive(s);
        removeLocalCopy(s);
        return 0;
    }
    // A read did all its work when the location was opened.
    if (s->mode == kArcModeRead) return 0;
    FtpFileref ref(s);
    // Upload and delete both need this assignment. Its failure is checked in each branch, because
    // delete still has to close the archive and remove the local copy.
    StatusCode st = assignTransfer(s, ref);
    if (s->mode == kArcModeDelete) {
        if (!st) {
            // Opening the fileref runs the delete command on the server.
            HostFile* remote = nullptr;
            FileOpenBlock block = binaryBlock(kFileOpenRead, kDefaultChunk);
            st = vxExtFileOpen(&remote, ref.name, s->session, &block);
            if (remote) vxExtFileClose(remote);
            if (st) st = journalled(s, st);
        }
        HoldGuard hold;
        closeArchive(s);
        removeLocalCopy(s);
        return st;
    }
    if (st) {
        removeLocalCopy(s);
        return st;
    }
    HostFile* local = nullptr;
    st = arcOpenTempPackageFile(s->fileref, &local, s->session, s->physicalPath.data, s->physicalPath.length, 1, 1);
    if (st) {
        removeLocalCopy(s);
        return st;
    }
    int32_t recordLength = recordLengthOf(s, local);
    HostFile* remote = nullptr;
    Buffer buffer(s, recordLength);
    st = buffer.data ? 0 : VX_E_NOMEM;
    if (!st) {
        FileOpenBlock block = binaryBlock(kFileOpenWrite, recordLength);
        st = vxExtFileOpen(&remote, ref.name, s->session, &block);
        if (st) st = journalled(s, st);
    }
    while (!st) {
        int32_t n = 0;
        StatusCode rd = vxFileRead(local, buffer.data, recordLength, &n);
        if (rd && !statusIs(rd, VX_S_END_OF_DATA)) {
            st = rd;
            break;
        }
        // A failed write stops the copy and is the result.
        if (n > 0) st = remote->write(remote, buffer.data, n);
        // An empty read ends the loop even without an end status, so a source that yields nothing
        // cannot keep it turning.
        if (statusIs(rd, VX_S_END_OF_DATA) || n == 0) break;
    }
    if (remote) {
        StatusCode closed = vxExtFileClose(remote);   // the upload completes here
        // A copy that went through can still fail at this close; a failure from the loop is not
        // overwritten.
        if (!st) st = closed;
        // An upload a stop signal ended fails as stopped, which the host says: the broken
        // transfer is no failure of its own.
        if (st && !vxStopPending()) st = journalled(s, st);
    }
    HoldGuard hold;
    // Closed before the copy may be removed. Its status is not used, since the file was only read.
    vxFileClose(local);
    // As over HTTP: the temporary local copy goes with its fileref.
    if (st) removeLocalCopy(s);
    return st;
}
