// File and reference entries from a queue: the entry's messages copied into a host file, or put
// together into the reference text.
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "common/text_helpers.h"
#include "msgformat/entry_bodies.h"
#include "msgget/msgget_file_sink.h"
#include "msgformat/piece_bodies.h"
#include "msgget/msgget_records.h"
#include "common/status.h"
#include "pkgio/reader_host_calls.h"
#include "pkgio/property_keys.h"
#include "pkgio/entry_versions.h"

namespace {

constexpr char kGenericPathText[] = "(system-specific pathname)";

// Settles which fileref the file is opened under. A target that is not a path is itself the
// fileref, padded to 8 characters; a path, or the stored name in its absence, gets a fileref
// assigned here. generated tells the caller whether it has to clear that fileref.
StatusCode assignTarget(MsgGetInstance* inst, PackageEntry* entry, std::string_view stored, int32_t targetLength,
                        const char* target, int32_t targetKind, char* fileref, bool& generated) {
    generated = false;
    if (targetKind != kTargetPath) {
        pubCopyPadded(target ? target : "", target ? targetLength : 0, fileref, 8);
        return 0;
    }
    std::string_view path(target ? target : "", target && targetLength > 0 ? static_cast<size_t>(targetLength) : 0);
    if (path.empty()) {
        // The stored name was chosen by the sender and is about to become the path written to, so
        // only a plain one is accepted.
        if (!qmsg::plainStoredName(stored)) {
            vxMessageIssue(PUB_E_QUEUE_UNSAFE_NAME, {insText(stored.data(), static_cast<int64_t>(stored.size()))});
            return PUB_E_QUEUE_UNSAFE_NAME;
        }
        double generic = 0;
        if (StatusCode st = vxOptionNumberGet("GENERIC", 7, &generic); statusFailed(st)) return st;
        // The option changes only the text of the note; the file is written under the stored name
        // either way.
        if (generic != 0)
            vxMessageIssue(PUB_N_FILE_WRITTEN, {insText(kGenericPathText, sizeof kGenericPathText - 1)});
        else
            vxMessageIssue(PUB_N_FILE_WRITTEN, {insText(stored.data(), static_cast<int64_t>(stored.size()))});
        path = stored;
    }
    (void)entry;
    std::memset(fileref, ' ', 8);
    StatusCode st = vxExtFilerefAssign(fileref, inst->session, "DISK    ", path.data(), static_cast<int32_t>(path.size()),
                                       nullptr);
    // Set only on a status of exactly 0, so the caller never clears a fileref that was not
    // assigned here.
    generated = st == 0;
    return st;
}

// Keeps the stored name with the entry, for a caller that names the output after it.
void keepStoredName(HostAllocator* a, PackageEntry* entry, std::string_view stored) {
    // A name already kept stays, so retrieving the entry again neither replaces nor loses the
    // earlier copy.
    FileArea& f = entry->area.file;
    if (f.storedName) return;
    mgCopyText(a, stored, &f.storedName, &f.storedNameLength);
}

}  // namespace

// Reads the head from message 1, settles the target, then writes the rest of that message and
// messages 2 to N through one sink. Errors before the open return at once; from there on st
// carries the first error down to the cleanup.
StatusCode msggetRetrieveFile(void* instance, PackageEntry* entry, int32_t targetLength, const char* target,
                              int32_t targetKind) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    // Archive entries leave here, before the kind and version checks, which apply to queue entries
    // only.
    if (QueuePackage* link = archiveLink(entry))
        return link->zipOps.retrieveFile(link->zipOps.instance, entry, targetLength, target, targetKind);
    if (entry->kind != ENTRY_TEXT_FILE && entry->kind != ENTRY_BINARY_FILE) return VX_E_BAD_ARGUMENT;
    if (!entryVersionRead(EntryForm::File, entry->version)) return PUB_E_ENTRY_VERSION;
    const bool text = entry->kind == ENTRY_TEXT_FILE;
    EntryMessages msgs(inst, asQueueEntry(entry), text ? qmsg::kTextFile : qmsg::kBinaryFile);
    qmsg::EntryCount n;
    if (StatusCode st = msgs.count(n)) return st;
    if (n.messages < 1) return PUB_E_QUEUE_MSG_BAD;
    std::span<const uint8_t> body;
    if (StatusCode st = msgs.get(1, body)) return st;
    MsgConverter* c = msgs.converter();
    ConvBuffer first(inst->allocator), later(inst->allocator);
    if (StatusCode st = mgConvertBody(c, text ? mgconv::kTextFirst : mgconv::kBinaryFirst, body, first)) return st;
    qmsg::BodyReader r(body);
    qmsg::FileHead head;
    if (!qmsg::readFileHead(r, text, head)) return PUB_E_QUEUE_MSG_BAD;
    const std::string_view stored = head.name;
    const int32_t recordLength = head.recordLength;
    // Done before the target is assigned, so the entry has the name even when the assignment or
    // the open fails.
    keepStoredName(inst->allocator, entry, stored);

    char fileref[8];
    bool generated = false;
    if (StatusCode st = assignTarget(inst, entry, stored, targetLength, target, targetKind, fileref, generated)) return st;
    HostFile* file = nullptr;
    StatusCode st = text ? pkgFileOpen(fileref, inst->session, 4242, kFileFormText, -recordLength, kFileRecordText, &file)
                         : pkgFileOpen(fileref, inst->session, 4242, kFileFormBinary, 256, kFileRecordBinary, &file);
    if (st == 0) {
        MgFileSink sink(file);
        EvenMessages even;
        // r still views the first message's body, so its data must be written before the loop
        // fetches message 2.
        st = text ? sink.lines(r) : sink.rest(r);
        for (int32_t seq = 2; st == 0 && seq <= n.messages; ++seq) {
            st = msgs.get(seq, body);
            if (st == 0 && !text) st = even.check(seq, n.messages, body.size());
            // A binary file's bytes after the first message are written as they came.
            if (st == 0 && text) st = mgConvertBody(c, mgconv::kTextLater, body, later);
            if (st) break;
            qmsg::BodyReader next(body);
            st = text ? sink.lines(next) : sink.rest(next);
        }
        msgs.release();
        // The file is closed even after a failed write. The close status counts only when the copy
        // succeeded, so it cannot hide the earlier error.
        StatusCode closed = pkgFileClose(file);
        if (st == 0) st = closed;
    }
    // Comes after the close, since the file was opened through this fileref. It also runs when the
    // open failed; a fileref supplied by the caller is left alone.
    if (generated) vxExtFilerefClear(fileref, inst->session);
    return st;
}

// Joins the parts of a reference text from its messages and returns it as a NUL-terminated string
// from the instance's allocator, which then belongs to the caller. The two results are set
// together at the end, so a failure on the way leaves the text null.
StatusCode msggetRetrieveReference(void* instance, PackageEntry* entry, uint32_t* outKind, char** outText) {
    auto* inst = static_cast<MsgGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    if (!outKind || !outText) return VX_E_BAD_ARGUMENT;
    if (QueuePackage* link = archiveLink(entry))
        return link->zipOps.retrieveReference(link->zipOps.instance, entry, outKind, outText);
    *outText = nullptr;
    if (!entryVersionRead(EntryForm::Reference, entry->version)) return PUB_E_ENTRY_VERSION;
    EntryMessages msgs(inst, asQueueEntry(entry), qmsg::kReference);
    qmsg::EntryCount n;
    if (StatusCode st = msgs.count(n)) return st;
    // Success without a text: *outText is null and *outKind is untouched, so a caller has to test
    // the text first.
    if (n.messages < 1) return 0;
    std::span<const uint8_t> body;
    if (StatusCode st = msgs.get(1, body)) return st;
    MsgConverter* c = msgs.converter();
    // Declared outside the block because body, and the head read from it, go on viewing these
    // bytes.
    std::string first;
    if (c) {
        // The head's three words are converted; the text's bytes stay in the sender's form until
        // the whole text is put together (a character may lie across two messages).
        ConvBuffer words(inst->allocator);
        // Receives how many bytes of the body the head took. If that is 12 of 100, the other 88
        // are appended as they came.
        size_t used = 0;
        if (StatusCode st = mgConvert(c, mgconv::kReferenceHead, body, words, &used)) return st;
        first.assign(reinterpret_cast<const char*>(words.data().data()), words.data().size());
        first.append(reinterpret_cast<const char*>(body.data()) + used, body.size() - used);
        body = {reinterpret_cast<const uint8_t*>(first.data()), first.size()};
    }
    qmsg::ReferenceHead head;
    if (!qmsg::readReferenceHead(body, n.messages, head)) return PUB_E_QUEUE_MSG_BAD;
    const int32_t kind = head.kind, declared = head.declared;
    // A copy, because the next get() may replace the body that head.part views.
    std::string textBytes(head.part);
    // Stops as soon as the declared length is reached. Each part is cut to what is still wanted:
    // with 100 declared and 70 held, a 50-byte message adds 30.
    for (int32_t seq = 2; seq <= n.messages && textBytes.size() < static_cast<size_t>(declared); ++seq) {
        if (StatusCode st = msgs.get(seq, body)) return st;
        textBytes.append(reinterpret_cast<const char*>(body.data()),
                         std::min(body.size(), static_cast<size_t>(declared) - textBytes.size()));
    }
    msgs.release();
    // The declared length includes the closing NUL, so "abc" is declared as 4.
    if (textBytes.size() != static_cast<size_t>(declared) || textBytes.back() != '\0') return PUB_E_QUEUE_MSG_BAD;
    if (c) {
        std::string converted;
        if (StatusCode st = mgConvertText(c, inst->allocator, textBytes, converted)) return st;
        textBytes = std::move(converted);
        // Conversion can change the length, so only the closing NUL is tested again, not the
        // declared size.
        if (textBytes.empty() || textBytes.back() != '\0') return PUB_E_QUEUE_MSG_BAD;
    }
    // Cuts the text at its first NUL, which drops the closing one and whatever follows an earlier
    // one.
    textBytes.resize(std::strlen(textBytes.c_str()));
    // One byte more than the text, for the NUL that the copy below takes along from c_str().
    char* out = static_cast<char*>(pubAlloc(inst->allocator, static_cast<int64_t>(textBytes.size()) + 1, 0));
    if (!out) return PUB_E_NOMEM;
    std::memcpy(out, textBytes.c_str(), textBytes.size() + 1);
    *outKind = static_cast<uint32_t>(kind);
    *outText = out;
    return 0;
}
