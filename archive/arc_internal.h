// Helpers shared by the files of the archive access library.
#pragma once
#include <cstring>
#include <string_view>
#include "archive/archive_access.h"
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
inline bool filerefSet(const char* fileref8) { return fileref8[0] != '\0' && fileref8[0] != ' '; }

constexpr char kBlank8[9] = "        ";
constexpr char kPackageMemberType[9] = "PKGSTORE";

}  // namespace arcimpl
