// Options of the archive transports, stored in the archive state.
#include <cctype>
#include "archive/arc_internal.h"
#include "archive/archive_remote.h"

using namespace arcimpl;

namespace {

enum class Opt { fullPath, debug, ftpUser, ftpPassword, metaUser, metaPass, httpUser, httpPassword, httpProxy,
                 generatedName, name, path, uuid };

struct OptionName {
    const char* name;
    Opt option;
    bool publishOnly;
};

constexpr OptionName kOptions[] = {
    {"ARCHIVE_FULLPATH", Opt::fullPath, true}, {"DEBUG", Opt::debug, false},
    {"FTP_USER", Opt::ftpUser, false},         {"FTP_PASSWORD", Opt::ftpPassword, false},
    {"METAUSER", Opt::metaUser, false},        {"METAPASS", Opt::metaPass, false},
    {"HTTP_USER", Opt::httpUser, false},       {"HTTP_PASSWORD", Opt::httpPassword, false},
    {"HTTP_PROXY_URL", Opt::httpProxy, false}, {"GENERATED_NAME", Opt::generatedName, false},
    {"NAME", Opt::name, true},                 {"ARCHIVE_NAME", Opt::name, true},
    {"PATH", Opt::path, true},                 {"ARCHIVE_PATH", Opt::path, true},
    {"UUID", Opt::uuid, true},
};

bool uuidValid(const char* v, int32_t n) {
    if (n != 36) return false;
    for (int32_t i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? v[i] != '-' : !std::isxdigit(static_cast<unsigned char>(v[i]))) return false;
    }
    return true;
}

// A NAME is a file name inside PATH: no separator, and neither "." nor "..".
bool plainFileName(const char* v, int32_t n) {
    if (n == 1 && v[0] == '.') return false;
    if (n == 2 && v[0] == '.' && v[1] == '.') return false;
    for (int32_t i = 0; i < n; ++i)
        if (v[i] == '/' || v[i] == '\\' || v[i] == '\0') return false;
    return true;
}

}  // namespace

StatusCode arcSetOption(ArchiveState* state, uint8_t publish, const char* name, int32_t nameLength, const char* value,
                        int32_t valueLength) {
    if (!state || !name || nameLength < 0 || valueLength < 0 || (!value && valueLength)) return VX_E_BAD_ARGUMENT;
    const OptionName* found = nullptr;
    for (const auto& o : kOptions)
        if (arcEqualNoCase(name, nameLength, o.name, static_cast<int32_t>(std::strlen(o.name)))) found = &o;
    if (!found || (found->publishOnly && publish != kArcOptionsPublish)) return VX_E_NOT_SUPPORTED;
    HostAllocator* a = state->allocator;
    switch (found->option) {
        case Opt::fullPath:
            state->fullPath = 1;
            return 0;
        case Opt::debug:
            state->debug = 1;
            return 0;
        case Opt::generatedName:
            return 0;
        case Opt::ftpUser:
            return arcSetText(a, &state->ftpUser, value, valueLength);
        case Opt::ftpPassword:
            return arcSetText(a, &state->ftpPassword, value, valueLength, true);
        case Opt::metaUser:
            return arcSetText(a, &state->metaUser, value, valueLength);
        case Opt::metaPass:
            return arcSetText(a, &state->metaPass, value, valueLength, true);
        case Opt::httpUser:
            return arcSetText(a, &state->httpUser, value, valueLength);
        case Opt::httpPassword:
            if (StatusCode st = arcSetText(a, &state->httpPassword, value, valueLength, true)) return st;
            return arcDecodePasswordText(a, &state->httpPassword);
        case Opt::httpProxy: {
            if (valueLength == 0) {
                arcFreeText(a, &state->httpProxyUrl);
                return 0;
            }
            Uri* uri = nullptr;
            int32_t kind = 0;
            StatusCode st = arcUriParse(state->block, value, valueLength, &uri, &kind);
            arcUriRelease(uri);
            if (st || !uri || (kind != kUriKindHttp && kind != kUriKindHttps)) return VX_E_NOT_SUPPORTED;
            return arcSetText(a, &state->httpProxyUrl, value, valueLength);
        }
        case Opt::name: {
            int32_t n = valueLength;
            if (n > 4 && arcEqualNoCase(value + n - 4, 4, ".qpk", 4)) n -= 4;
            if (n > 0 && !plainFileName(value, n)) {
                vxMsgArgsSet({insText(value, valueLength)});
                return PUB_E_ARCHIVE_NAME;
            }
            return arcSetText(a, &state->name, value, n);
        }
        case Opt::path:
            return arcSetText(a, &state->location, value, valueLength);
        case Opt::uuid:
            if (!uuidValid(value, valueLength)) return PUB_E_BAD_UUID;
            for (int32_t i = 0; i < 36; ++i)
                state->uuid[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(value[i])));
            return 0;
    }
    return VX_E_NOT_SUPPORTED;
}
