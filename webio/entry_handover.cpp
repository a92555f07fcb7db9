// Reference texts, viewer encodings and library members handed over to the caller.
#include "webio/entry_handover.h"
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "webio/web_entries.h"
#include "webio/member_stream.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"

namespace {

// The text ends at its line end (the writer adds one) or at a NUL; only that line end goes.
// It is handed out in the session encoding.
StatusCode referenceText(std::string& t, int32_t from) {
    if (size_t nul = t.find('\0'); nul != std::string::npos) t.resize(nul);
    if (!t.empty() && t.back() == '\n') t.pop_back();
    int32_t session = qelSessionEncoding();
    if (from == session || t.empty()) return 0;
    std::string out(t.size() * 4 + 8, '\0');
    int64_t got = 0;
    StatusCode st = vxTranscode(from, session, t.data(), static_cast<int64_t>(t.size()), out.data(),
                                static_cast<int64_t>(out.size()), &got);
    if (st && statusFailed(st)) return st;
    out.resize(static_cast<size_t>(got));
    if (size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    t = out;
    return 0;
}

}  // namespace

StatusCode webHandOverReference(HostAllocator* a, PackageEntry* entry, int32_t textEncoding,
                                   const DavFetchInto& fetch, uint32_t* outKind, char** outText) {
    ReferenceArea& ref = entry->area.reference;
    if (!ref.text) {
        DavMemorySink sink;
        sink.limit = 16 << 20;
        if (StatusCode st = fetch(&sink.head, &sink.kept)) return st;
        std::string& t = sink.data;
        if (StatusCode st = referenceText(t, textEncoding)) return st;
        ref.text = webCopyText(a, t.data(), static_cast<int64_t>(t.size()));
        if (!ref.text) return VX_E_NOMEM;
        ref.textLength = static_cast<int32_t>(t.size());
    }
    *outKind = ref.referenceKind;
    // The caller frees the text by its length + 1.
    char* copy = webCopyText(a, ref.text, ref.textLength);
    if (!copy) {
        copy = ref.text;
        ref.text = nullptr;
        ref.textLength = 0;
    }
    *outText = copy;
    return 0;
}

void webHandOverViewerEncoding(HostAllocator* a, DavEntry* e) {
    ViewerArea& v = e->common.area.viewer;
    if (!e->encoding) return;
    webFreeText(a, v.encoding, v.encodingLength);
    v.encoding = e->encoding;
    v.encodingLength = e->encodingLength;
    v.encodingOffset = e->encodingOffset;
    e->encoding = nullptr;
    e->encodingLength = 0;
}

StatusCode webHandOverMember(PackageEntry* entry, const char* libref8, int32_t nameLength, const char* name,
                                int32_t textEncoding, const DavFetchInto& fetch) {
    DavMemberSink sink;
    if (StatusCode st = webTargetName(entry, nameLength, name, sink.memberName)) return st;
    std::memcpy(sink.library, libref8, 8);
    vxUpperCase(sink.library, 8);
    sink.textEncoding = textEncoding;
    StatusCode st = fetch(&sink.head, &sink.kept);
    // A transfer that broke off leaves no half member behind.
    if (sink.member) sink.close(false);
    return st;
}
