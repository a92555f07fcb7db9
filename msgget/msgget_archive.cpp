// Packages sent as one archive: the archive's messages copied into a temporary package file,
// opened through zipget, whose table answers every entry operation of such a package.
#include <cstdio>
#include <cstring>
#include <string>
#include "archive/archive_access.h"
#include "common/host_services.h"
#include "common/fileref_name.h"
#include "common/module_frame.h"
#include "common/text_helpers.h"
#include "msgformat/entry_bodies.h"
#include "msgget/msgget_records.h"
#include "common/status.h"
#include "pkgio/reader_host_calls.h"
#include "pkgio/entry_versions.h"

namespace {

// Message 1 is converted and parsed for its head, and only the bytes behind that head go to the
// file. Every later message is written whole and unconverted. With n.messages = 3, the file gets
// head.bytes, then body 2, then body 3.
StatusCode copyArchive(MsgGetInstance* inst, QueuePackage* p) {
    QueueEntry* e = asQueueEntry(p->common.entries);
    if (!e) return PUB_E_QUEUE_MSG_BAD;
    if (!entryVersionRead(EntryForm::ArchivePart, e->common.version)) return PUB_E_ENTRY_VERSION;
    EntryMessages msgs(inst, e, qmsg::kArchive);
    qmsg::EntryCount n;
    if (StatusCode st = msgs.count(n)) return st;
    if (n.messages < 1) return PUB_E_QUEUE_MSG_BAD;
    std::span<const uint8_t> body;
    if (StatusCode st = msgs.get(1, body)) return st;
    ConvBuffer converted(inst->allocator);
    if (StatusCode st = mgConvertBody(msgs.converter(), mgconv::kArchiveFirst, body, converted)) return st;
    qmsg::ArchiveHead head;
    if (!qmsg::readArchiveHead(body, head)) return PUB_E_QUEUE_MSG_BAD;
    const std::string_view bytes = head.bytes;
    // Blanks mean no fileref is held, the state msggetReleaseArchive tests for and restores.
    std::memset(p->fileref, ' ', 8);
    HostFile* file = nullptr;
    if (StatusCode st = arcOpenTempPackageFile(p->fileref, &file, inst->session, nullptr, 0, 1, 0)) return st;
    StatusCode st = bytes.empty() ? 0 : vxFileWrite(file, bytes.data(), static_cast<int32_t>(bytes.size()));
    // The first failed get or write ends the loop; an empty message adds nothing and is no error.
    for (int32_t seq = 2; st == 0 && seq <= n.messages; ++seq) {
        st = msgs.get(seq, body);
        if (st == 0 && !body.empty()) st = vxFileWrite(file, body.data(), static_cast<int32_t>(body.size()));
    }
    msgs.release();
    // The file is closed even after a failed write, and before zipget opens it by its fileref. The
    // earlier failure is the one returned.
    StatusCode closed = vxFileClose(file);
    return st ? st : closed;
}

// A failure part way leaves the module and zipOps set in the package, for msggetReleaseArchive to
// undo.
StatusCode bindZipget(MsgGetInstance* inst, QueuePackage* p, PackageHandle** out) {
    if (StatusCode st = vxModuleLoad(&p->zipModule, "zipget  ", 0, 1, nullptr, vxCurrentTask())) {
        p->zipModule = nullptr;
        return st;
    }
    void* entry = nullptr;
    if (StatusCode st = vxModuleEntryGet(p->zipModule, &entry)) return st;
    if (!entry) return VX_E_NOT_SUPPORTED;
    if (StatusCode st = reinterpret_cast<ModuleInstantiateFn>(entry)(inst->allocator, &p->zipOps, nullptr, nullptr))
        return st;
    // Exactly 16 characters without a NUL, so the length is passed along: a fileref ABC gives
    // FILEREF:ABC followed by five blanks.
    char location[16];
    std::memcpy(location, "FILEREF:", 8);
    std::memcpy(location + 8, p->fileref, 8);
    void* zipLocation = nullptr;
    if (StatusCode st = p->zipOps.openLocation(p->zipOps.instance, &zipLocation, location, 16)) return st;
    return p->zipOps.openPackage(p->zipOps.instance, zipLocation, nullptr, out);
}

}  // namespace

StatusCode msggetOpenArchive(MsgGetInstance* inst, QueuePackage* p, PackageHandle** out) {
    *out = nullptr;
    StatusCode st = copyArchive(inst, p);
    if (st == 0) st = bindZipget(inst, p, out);
    // Success without a package counts as a damaged message, so a caller that gets 0 has a
    // package.
    if (st == 0 && !*out) st = PUB_E_QUEUE_MSG_BAD;
    if (st) return st;
    for (PackageHandle* z = *out; z; z = z->next) z->forward = &p->common;
    p->zipPackage = *out;
    return 0;
}

// Undoes an open that stopped at any step. zipget's package and instance go before its module,
// whose code they run, and the temporary file goes last. The fields are reset, so a second call
// finds nothing to release.
void msggetReleaseArchive(MsgGetInstance* inst, QueuePackage* p) {
    if (p->zipOps.instance) {
        if (p->zipPackage) {
            p->zipPackage->next = nullptr;
            p->zipOps.closePackage(p->zipOps.instance, p->zipPackage, nullptr, nullptr);
        }
        p->zipOps.terminate(p->zipOps.instance);
    }
    p->zipPackage = nullptr;
    p->zipOps = RetrieveOps{};
    if (p->zipModule) vxModuleRelease(p->zipModule, 0);
    p->zipModule = nullptr;
    if (filerefSet(p->fileref)) {
        // The temporary package file is ours: it goes with its fileref.
        std::string path;
        // The path is found through the fileref, so this must come before the clear.
        if (pkgFilerefPath(p->fileref, inst->session, path) == 0 && !path.empty()) std::remove(path.c_str());
        vxFilerefClear(p->fileref, inst->session);
    }
    std::memset(p->fileref, ' ', 8);
}
