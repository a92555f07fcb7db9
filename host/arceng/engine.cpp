// ARCENG64, the zip archive engine the host provides as a sibling module: its interface
// table, member descriptors and the rules every member name must pass.
#include <unistd.h>
#include <atomic>
#include <cstring>
#include "common/fileref_name.h"
#include "common/name_rules.h"
#include "host/arceng/engine_impl.h"
#include "host/arceng/fileref_bridge.h"
#include "host/core/host.h"
#include "host/files/file_calls.h"

namespace arceng {
namespace {

Archive* A(ArchiveHandle* h) { return reinterpret_cast<Archive*>(h); }
ArchiveHandle* H(Archive* a) { return reinterpret_cast<ArchiveHandle*>(a); }
Member* M(ArchiveMember* m) { return reinterpret_cast<Member*>(m); }
ArchiveMember* MH(Member* m) { return reinterpret_cast<ArchiveMember*>(m); }

// The table was made as an Engine in entry(), so it is cast back to that type before the delete.
void engineRelease(ArchiveEngine* engine) { delete static_cast<Engine*>(engine); }

// Members can outlive their archive. Clearing their back pointer lets closeMember and the calls
// that test m->archive see that it is gone instead of following a freed pointer.
void freeArchive(Archive* a) {
    for (Member* m : a->members) m->archive = nullptr;
    a->members.clear();
    delete a;
}

// The handle is freed whatever the writer reports, so a caller must not use it or close it again
// after a failure.
StatusCode closeArchive(ArchiveHandle* handle) {
    Archive* a = A(handle);
    if (!a) return VX_E_BAD_ARGUMENT;
    StatusCode st = 0;
    if (a->writing)
        st = writerClose(a);
    else
        readerClose(a);
    freeArchive(a);
    return st;
}

StatusCode discardArchive(ArchiveHandle* handle) {
    Archive* a = A(handle);
    if (!a) return VX_E_BAD_ARGUMENT;
    if (a->writing)
        writerDiscard(a);
    else
        readerClose(a);
    freeArchive(a);
    return 0;
}

StatusCode openMember(ArchiveHandle* handle, const char* name, int32_t length, ArchiveMember** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    Archive* a = A(handle);
    if (!a || !name || length <= 0) return VX_E_BAD_ARGUMENT;
    if (a->writing) return ARC_E_WRONG_MODE;
    std::string_view n(name, static_cast<size_t>(length));
    // The length is explicit, so a name may carry a NUL; it is answered as absent before the
    // lookup.
    if (n.find('\0') != std::string_view::npos) return ARC_E_MEMBER_ABSENT;
    int64_t idx = readerFind(a, n);
    if (idx < 0) return qelhost::fileFailure(ARC_E_MEMBER_ABSENT, std::string(n), 0);
    Member* m = nullptr;
    StatusCode st = readerOpenMember(a, idx, true, &m);
    if (st) return st;
    *out = MH(m);
    return 0;
}

StatusCode nextMember(ArchiveHandle* handle, ArchiveMember** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    Archive* a = A(handle);
    if (!a) return VX_E_BAD_ARGUMENT;
    if (a->writing) return ARC_E_WRONG_MODE;
    if (a->next >= readerCount(a)) return VX_S_END_OF_DATA;
    Member* m = nullptr;
    StatusCode st = readerOpenMember(a, a->next, false, &m);
    if (st) return st;
    // Moves on after a successful open, so a call that failed meets the same entry again.
    a->next++;
    *out = MH(m);
    return 0;
}

StatusCode addMember(ArchiveHandle* handle, ArchiveMember** member) {
    Archive* a = A(handle);
    if (!a || !member || !*member) return VX_E_BAD_ARGUMENT;
    if (!a->writing) return ARC_E_WRONG_MODE;
    Member* m = M(*member);
    // A prepared member has no archive until it is added; one that has an archive already cannot
    // be added a second time.
    if (m->archive) return ARC_E_MEMBER_OPEN;
    return writerAddMember(a, m);
}

// Reading and creating rank the two names differently: a read prefers the fileref and falls back
// to the path, a create uses the fileref when the path is empty. The archive stays in a unique_ptr
// until the end, so *out remains null on every failure.
StatusCode openArchive(ArchiveEngine* engine, const char* path, int32_t length, char* fileref, HostSession* session,
                       const ArchiveOpenOptions* options, ArchiveHandle** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    if (!engine || !options || length < 0) return VX_E_BAD_ARGUMENT;
    std::string p = path && length ? std::string(path, static_cast<size_t>(length)) : std::string();
    if (p.find('\0') != std::string::npos) return VX_E_BAD_ARGUMENT;
    bool filerefGiven = fileref && filerefSet(fileref);
    auto a = std::make_unique<Archive>();
    a->engine = static_cast<Engine*>(engine);
    if (options->mode == kArchiveOpenRead) {
        // A fileref names the file when one is given; the path is the fallback.
        if (filerefGiven) {
            std::string viaFileref;
            StatusCode st = filerefPath(fileref, session, viaFileref);
            // A fileref that cannot be resolved is an error only when there is no path to fall
            // back on.
            if (!st) p = viaFileref;
            else if (p.empty()) return st;
        }
        if (p.empty()) return VX_E_BAD_ARGUMENT;
        // The outermost archive starts the cost record that the archives nested in it will share.
        // Its directory may use the whole text allowance; what it really held is charged once the
        // open succeeds.
        a->cost = std::make_shared<Archive::Cost>();
        a->dir.budget = static_cast<uint64_t>(kArchiveMaxTextMemory);
        if (StatusCode st = readerOpen(a.get(), p)) return st;
        a->cost->memory = static_cast<int64_t>(a->dir.held);
    } else if (options->mode == kArchiveOpenCreate) {
        if (p.empty() && filerefGiven) {
            if (StatusCode st = filerefPath(fileref, session, p)) return st;
        }
        // An empty path is accepted for a nested archive alone; writerOpen then reports the file
        // it made through `created`.
        if (p.empty() && !options->nested) return VX_E_BAD_ARGUMENT;
        std::string created;
        if (StatusCode st = writerOpen(a.get(), p, &created)) return st;
        if (p.empty()) {
            // A nested package's archive: its own temporary file, handed out by a fileref.
            if (!fileref) {
                // The temporary file already exists here, so the writer is discarded before the
                // archive record is freed.
                writerDiscard(a.get());
                return VX_E_BAD_ARGUMENT;
            }
            if (StatusCode st = filerefAssignPath(fileref, session, created)) {
                writerDiscard(a.get());
                return st;
            }
        }
    } else {
        return VX_E_BAD_ARGUMENT;
    }
    *out = H(a.release());
    return 0;
}

StatusCode setTextEncoding(ArchiveHandle* handle, int32_t encoding) {
    Archive* a = A(handle);
    if (!a) return VX_E_BAD_ARGUMENT;
    a->utf8 = encoding == kEncodingUtf8;
    return 0;
}

// Opens a member of an archive being read as an archive itself, by way of a temporary copy. Limits
// on depth, bytes, entries and text memory are checked against the cost record shared with the
// outermost archive, so they bound the whole tree and not one branch.
StatusCode openNestedArchive(ArchiveMember* member, HostSession*, ArchiveHandle** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    Member* m = M(member);
    if (!m || !m->archive || m->archive->writing) return VX_E_BAD_ARGUMENT;
    // The outermost archive has depth 0 and its nested archives depth 1; a parent already at the
    // limit may not open another level.
    if (m->archive->depth >= kArchiveMaxNestedDepth) return ARC_E_NESTED_TOO_DEEP;
    auto& cost = m->archive->cost;
    // Refused before its copy is made, by what its entry declares.
    if (m->declaredSize > kArchiveMaxNestedBytes - cost->bytes) return ARC_E_NESTED_TOO_LARGE;
    if (cost->entries >= kArchiveMaxNestedEntries) return ARC_E_NESTED_TOO_MANY;
    // A deflated member cannot be read in place as a zip: it is copied to a file of its own.
    std::string copy;
    if (StatusCode st = workFilePath("inner", ".qpk", copy)) return st;
    if (StatusCode st = readerCopyTo(m, copy)) return st;
    // Charged as soon as the copy is made, and left charged if opening it as an archive then
    // fails.
    cost->bytes += m->declaredSize;
    auto a = std::make_unique<Archive>();
    a->engine = m->engine;
    a->copyPath = copy;
    a->depth = m->archive->depth + 1;
    a->cost = cost;
    // Names nest with colons: member b.zip of a.zip is shown as a.zip:b.zip.
    a->shown = m->archive->shown + ":" + std::string(Directory::name(m->archive->dir.entries[static_cast<size_t>(m->index)]));
    a->dir.nested = true;
    // The new directory gets only what the other levels have left of the text allowance.
    a->dir.budget = static_cast<uint64_t>(kArchiveMaxTextMemory - cost->memory);
    if (StatusCode st = readerOpen(a.get(), copy)) {
        // The archive was never handed out, so no later close would remove the copy.
        qelhost::os::unlink(copy.c_str());
        return st;
    }
    cost->memory += static_cast<int64_t>(a->dir.held);
    cost->entries += readerCount(a.get());
    // The earlier check refuses when the total is already at the limit; this one is needed because
    // the number of entries is known only after the directory is read. With 10 allowed and 8
    // counted, an archive of 3 opens, brings the total to 11 and is closed again.
    if (cost->entries > kArchiveMaxNestedEntries) {
        closeArchive(H(a.release()));
        return ARC_E_NESTED_TOO_MANY;
    }
    *out = H(a.release());
    return 0;
}

// Lets a caller charge texts it keeps itself to the same allowance as the directories. A refused
// request changes nothing. The charge lasts as long as the shared cost record, as no call here
// gives it back.
StatusCode holdText(ArchiveHandle* handle, int64_t bytes) {
    Archive* a = A(handle);
    if (!a || bytes < 0) return VX_E_BAD_ARGUMENT;
    // An archive being created has no cost record, so it has nothing to charge.
    if (a->writing || !a->cost) return ARC_E_WRONG_MODE;
    if (bytes > kArchiveMaxTextMemory - a->cost->memory) return ARC_E_TEXT_MEMORY;
    a->cost->memory += bytes;
    return 0;
}

// Frees the member whatever the status. One that was prepared but never added has `writing` false
// and leaves by the read path below.
StatusCode closeMember(ArchiveMember* member) {
    Member* m = M(member);
    if (!m) return VX_E_BAD_ARGUMENT;
    if (m->writing) {
        // A member still being written when its archive went away cannot be completed: its zlib
        // state is released if it was set up, and the close reports an I/O error.
        StatusCode st = m->archive ? writerCloseMember(m) : (m->zsInit ? (deflateEnd(&m->zs), VX_E_IO) : VX_E_IO);
        delete m;
        return st;
    }
    // Its information texts are the archive's and stay valid until the archive closes.
    readerCloseMember(m);
    // Taken out of the set before the delete, or freeArchive would later write through a dangling
    // pointer.
    if (Archive* a = m->archive) a->members.erase(m);
    delete m;
    return 0;
}

StatusCode checkTexts(const ArchiveMemberDesc* d) {
    // A zip entry stores its comment length in 16 bits, hence 0xffff. A null pointer is accepted
    // when the length is 0.
    if (d->commentLength < 0 || d->commentLength > 0xffff || (d->commentLength && !d->comment)) return ARC_E_TEXT_TOO_LONG;
    if (d->extraLength < 0 || d->extraLength > kArchiveExtraTextMax || (d->extraLength && !d->extra))
        return ARC_E_TEXT_TOO_LONG;
    return 0;
}

// Copies the descriptor's texts into a member that belongs to no archive yet. The caller hands it
// to addMember to be written, and frees it with closeMember in either case.
StatusCode prepareMember(ArchiveEngine* engine, const ArchiveMemberDesc* desc, ArchiveMember** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    if (!engine || !desc) return VX_E_BAD_ARGUMENT;
    if (!desc->name || !nameAcceptable(desc->name, desc->nameLength)) return ARC_E_BAD_NAME;
    if (StatusCode st = checkTexts(desc)) return st;
    // These are zlib's levels: 0 to 9, and -1 for its default.
    if (desc->compression < -1 || desc->compression > 9) return VX_E_BAD_ARGUMENT;
    auto* m = new Member();
    m->engine = static_cast<Engine*>(engine);
    m->record.name.assign(desc->name, static_cast<size_t>(desc->nameLength));
    if (desc->commentLength) m->record.comment.assign(desc->comment, static_cast<size_t>(desc->commentLength));
    if (desc->extraLength) m->record.extra.assign(desc->extra, static_cast<size_t>(desc->extraLength));
    m->textRecords = desc->textRecords == 1;
    m->record.text = m->textRecords;
    m->level = desc->compression;
    *out = MH(m);
    return 0;
}

StatusCode getMemberInfo(ArchiveMember* member, ArchiveMemberInfo* out) {
    Member* m = M(member);
    if (!m || !out) return VX_E_BAD_ARGUMENT;
    if (m->writing || !m->archive) return ARC_E_WRONG_MODE;
    return readerInfo(m, out);
}

StatusCode readBytes(ArchiveMember* member, void* buffer, int64_t* length) {
    Member* m = M(member);
    // A null buffer is accepted when zero bytes are asked for.
    if (!m || !length || (!buffer && *length)) return VX_E_BAD_ARGUMENT;
    if (m->writing) return ARC_E_WRONG_MODE;
    return readerBytes(m, buffer, length);
}

StatusCode readText(ArchiveMember* member, char* buffer, int64_t* length, int32_t flags) {
    Member* m = M(member);
    if (!m || !length || (!buffer && *length)) return VX_E_BAD_ARGUMENT;
    if (m->writing) return ARC_E_WRONG_MODE;
    return readerText(m, buffer, length, flags);
}

// Replaces the comment and nothing else of the descriptor. This can wait until the data is being
// written, because zip keeps comments in the central directory and not in the local header before
// the data.
StatusCode updateMember(ArchiveMember* member, const ArchiveMemberDesc* desc) {
    Member* m = M(member);
    if (!m || !desc) return VX_E_BAD_ARGUMENT;
    if (!m->writing || !m->archive) return ARC_E_WRONG_MODE;
    if (desc->commentLength < 0 || desc->commentLength > 0xffff || (desc->commentLength && !desc->comment))
        return ARC_E_TEXT_TOO_LONG;
    m->record.comment.assign(desc->comment ? desc->comment : "", static_cast<size_t>(desc->commentLength));
    return 0;
}

StatusCode writeBytes(ArchiveMember* member, const void* data, int64_t length) {
    Member* m = M(member);
    if (!m || length < 0 || (!data && length)) return VX_E_BAD_ARGUMENT;
    if (!m->writing || !m->archive) return ARC_E_WRONG_MODE;
    return writerWrite(m, data, static_cast<size_t>(length));
}

// Each call writes one line: the text, then a newline, so an empty text gives an empty line. If
// the text fails, no newline follows.
StatusCode writeText(ArchiveMember* member, const char* text, int64_t length, int32_t) {
    Member* m = M(member);
    if (!m || length < 0 || (!text && length)) return VX_E_BAD_ARGUMENT;
    if (!m->writing || !m->archive) return ARC_E_WRONG_MODE;
    if (StatusCode st = writerWrite(m, text, static_cast<size_t>(length))) return st;
    return writerWrite(m, "\n", 1);
}

// Builds a fresh table for each call; the caller owns it and gives it back through its release
// pointer.
StatusCode entry(ArchiveEngine** out, HostSession* session) {
    if (!out) return VX_E_BAD_ARGUMENT;
    auto* e = new Engine();
    e->release = &engineRelease;
    e->closeArchive = &closeArchive;
    e->openMember = &openMember;
    e->nextMember = &nextMember;
    e->addMember = &addMember;
    e->openArchive = &openArchive;
    e->setTextEncoding = &setTextEncoding;
    e->openNestedArchive = &openNestedArchive;
    e->closeMember = &closeMember;
    e->prepareMember = &prepareMember;
    e->getMemberInfo = &getMemberInfo;
    e->readBytes = &readBytes;
    e->readText = &readText;
    e->updateMember = &updateMember;
    e->writeBytes = &writeBytes;
    e->writeText = &writeText;
    e->discardArchive = &discardArchive;
    e->holdText = &holdText;
    e->session = session;
    *out = e;
    return 0;
}

// Constructed during static initialization. The entry point goes in as an untyped pointer, so the
// compiler cannot check its signature against the way it is called.
qelhost::BuiltinModuleRegistrar g_arcengModule("ARCENG64", reinterpret_cast<void*>(&entry));

}  // namespace

bool nameAcceptable(const char* name, int32_t length) {
    // The length is tested first, since a negative one would become a huge size in the cast.
    return length > 0 && length <= 0xffff && pubSafeRelativePath(std::string_view(name, static_cast<size_t>(length)));
}

// Makes a name and not the file. The process id separates processes sharing the folder and the
// atomic counter separates calls and threads: process 1234 might get arceng-1234-1-inner.qpk, then
// arceng-1234-2-inner.qpk.
StatusCode workFilePath(const char* stem, const char* extension, std::string& path) {
    static std::atomic<uint64_t> counter{0};
    std::string dir;
    if (StatusCode st = qelhost::workFolder(dir)) return st;
    path = dir + "/arceng-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + stem + extension;
    return 0;
}

}  // namespace arceng
