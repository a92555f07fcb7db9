// File targets of entry bodies: path checks, fileref assignment, staging and renaming in.
#include "webio/file_target.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <functional>
#include <unistd.h>
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"
#include "webio/dav_hrefs.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"
#include "pkgio/reader_host_calls.h"

namespace {

constexpr char kGenericPathText[] = "(system-specific pathname)";
constexpr int32_t kDefaultRecordLength = 32767;

// Assigns the sink's fileref to the target: a path (the entry's own name when empty, which
// must be safe; *announced is set to it) or a fileref given by the caller. `assigned` says
// whether the fileref is ours to clear.
StatusCode assignTarget(DavEntry* e, DavFileSink& sink, int32_t targetLength, const char* target,
                        int32_t targetKind, bool& assigned, std::string_view* announced) {
    assigned = false;
    if (targetKind != kTargetPath) {
        pubCopyPadded(target ? target : "", target ? targetLength : 0, sink.fileref, 8);
        return 0;
    }
    std::string_view path(target ? target : "", target && targetLength > 0 ? static_cast<size_t>(targetLength) : 0);
    if (path.empty()) {
        path = std::string_view(e->common.name, static_cast<size_t>(e->common.nameLength));
        if (!webSafeName(path)) return webRefuseName(path);
        *announced = path;
    }
    std::memset(sink.fileref, ' ', 8);
    if (StatusCode st = vxExtFilerefAssign(sink.fileref, sink.session, "DISK    ", path.data(),
                                           static_cast<int32_t>(path.size()), nullptr))
        return st;
    assigned = true;
    return 0;
}

// The note that the entry's own name was written, said once the file is there.
void announceWritten(std::string_view path) {
    double generic = 0;
    if (vxOptionNumberGet("GENERIC", 7, &generic) != 0) generic = 0;
    if (generic != 0) vxMessageIssue(PUB_N_FILE_WRITTEN, {insText(kGenericPathText, 26)});
    else vxMessageIssue(PUB_N_FILE_WRITTEN, {insText(path.data(), static_cast<int64_t>(path.size()))});
}

// Where a body is written before it is renamed to `path`: beside it, its name and the suffix. A
// name that the suffix would make longer than the folder takes keeps a shorter start, then a
// mark of the whole name, so the part name stays within it and differs for different names.
std::string partPathOf(const std::string& path, std::string_view suffix) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (longest <= 0) longest = 255;
    const auto limit = static_cast<size_t>(longest);
    if (name.size() + suffix.size() <= limit) return path + std::string(suffix);
    char mark[24];
    std::snprintf(mark, sizeof mark, "~%016llx", static_cast<unsigned long long>(std::hash<std::string_view>{}(name)));
    size_t keep = std::min(name.size(), limit - std::min(limit, suffix.size() + 17));
    while (keep > 0 && (static_cast<uint8_t>(name[keep]) & 0xc0) == 0x80) --keep;   // not inside a character
    std::string part = path.substr(0, path.size() - name.size());
    part.append(name.substr(0, keep));
    part += mark;
    part += suffix;
    return part;
}

}  // namespace

StatusCode webWriteFileTarget(DavEntry* e, HostSession* session, int32_t targetLength, const char* target,
                                 int32_t targetKind, bool text, int32_t textEncoding, std::string_view partSuffix,
                                 const DavFetchBody& fetch) {
    if (!e->url) return VX_E_NOT_FOUND;
    DavFileSink sink;
    sink.session = session;
    sink.text = text;
    sink.textEncoding = textEncoding;
    // A text target's records are as long as the longest stored line, else a usable default.
    sink.openRecordLength =
        text ? -(e->maximumLength > 0 ? std::min(e->maximumLength, kDavLargestTextRecord) : kDefaultRecordLength) : 8092;
    bool assigned = false;
    std::string_view announced;
    if (StatusCode st = assignTarget(e, sink, targetLength, target, targetKind, assigned, &announced)) return st;
    // A file with a physical path is written beside it and renamed into place once the whole
    // body is there, so a failed or cut transfer leaves the target as it was.
    std::string path, part;
    char targetRef[8];
    std::memcpy(targetRef, sink.fileref, 8);
    bool staged = false;
    if (pkgFilerefPath(targetRef, session, path) == 0 && !path.empty()) {
        part = partPathOf(path, partSuffix);
        std::memset(sink.fileref, ' ', 8);
        staged = vxExtFilerefAssign(sink.fileref, session, "DISK    ", part.data(), static_cast<int32_t>(part.size()),
                                    nullptr) == 0;
        if (!staged) std::memcpy(sink.fileref, targetRef, 8);
    }
    StatusCode st = fetch(sink);
    HoldGuard hold;
    if (!st && !sink.opened) st = webOpenSinkTarget(sink);   // an empty body still makes the file
    StatusCode closed = sink.close();
    if (!st) st = closed;
    if (staged) {
        vxExtFilerefClear(sink.fileref, session);
        if (!st && std::rename(part.c_str(), path.c_str()) != 0) st = VX_E_NOT_FOUND;
        if (st) std::remove(part.c_str());
    }
    if (!st && !announced.empty()) announceWritten(announced);
    if (!st && sink.cut) vxStatusIssue(0, VX_S_LINE_TRUNCATED);
    if (assigned) vxExtFilerefClear(targetRef, session);
    return st;
}
