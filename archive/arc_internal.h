// Helpers shared by the files of the archive access library.
#pragma once
#include <cstring>
#include <functional>
#include <string_view>
#include "archive/archive_access.h"
#include "common/fileref_name.h"
#include "common/hold_guard.h"
#include "common/host_services.h"
#include "common/module_globals.h"

namespace arcimpl {

inline int32_t sessionEncoding() {
    HostControlBlock* c = qelControl();
    if (c && c->processContext && c->processContext->encodingProperties)
        return c->processContext->encodingProperties->encodingId;
    return kEncodingUtf8;
}

inline bool textSet(const ArcText& t) { return t.data && t.length > 0; }
inline std::string_view view(const ArcText& t) { return t.data ? std::string_view(t.data, t.length) : std::string_view(); }

constexpr char kBlank8[9] = "        ";
constexpr char kPackageMemberType[9] = "PKGSTORE";
constexpr char kTempFileOptions[] = "TEMPFILE";   // the host removes such a file with its fileref

}  // namespace arcimpl

// One option off the scanner into the list (the host's vxFileOptionsParse or its engine form);
// reports how many tokens it used.
using FileOptionParser = std::function<StatusCode(HostScanner*, int32_t*, FileOptionList**)>;
// Walks an option text token by token through the host scanner with `parse`; an empty text
// gives no list and 0. On failure nothing is handed out.
StatusCode arcScanFileOptions(HostSession* session, const char* text, int32_t length, const FileOptionParser& parse,
                              FileOptionList** out);

namespace arcimpl {

}  // namespace arcimpl
